/*
 * Keeps the connection credential on disk, encrypted under a random master key that is itself
 * stored in machine-protected form. Saving gets or makes the key, seals the credential's JSON with
 * a new nonce and replaces the blob; loading checks the blob's form, gets the key and reverses the
 * steps. Key and blob both reach the disk through one routine that writes a temporary file and
 * renames it. The two files belong together: once the master key is lost and made anew, an older
 * blob no longer authenticates.
 */
#include "internal/secret/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "internal/base/json_record.h"
#include "internal/base/native_file.h"
#include "internal/secret/secret_internal.h"

namespace kv::secret {
namespace internal {
namespace {

constexpr std::array<std::uint8_t, 4> kKeyMagic = {'K', 'V', 'K', '1'};
constexpr std::array<std::uint8_t, 4> kBlobMagic = {'K', 'V', 'S', '1'};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Both sizes are part of the stored format. The blob's header is 4 + 24 = 28 bytes, and the label
// is authenticated along with the ciphertext, so changing either makes existing blobs unreadable.
static_assert(kNonceSize == 24 && kSecretBlobLabel.size() == 27);

// Without a slash the parent is the working directory: "master.key" gives ".", "/master.key" gives
// "/" and "/data/master.key" gives "/data".
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void InitSodium() {
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

bool StartsWith(ByteView data, const std::array<std::uint8_t, 4>& magic) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

// "KVK1" followed by the protected key, written over master.key.
Result<> StoreKey(const std::string& path, const SecretBytes& key,
                  platform::MachineProtect& protect) {
  // Protection comes before any write, so a failure here leaves the key file as it was.
  KV_ASSIGN_OR_RETURN(Bytes protected_key, ProtectMachine(key.view(), protect));
  Bytes file(kKeyMagic.begin(), kKeyMagic.end());
  file.insert(file.end(), protected_key.begin(), protected_key.end());
  return WriteSecret(path, file);
}

}  // namespace

// Makes the effective user the owner and the mode exactly 0600, calling chown or chmod only where
// something differs. A missing file comes back as a not-found error, which callers test for.
Result<> RestrictSecretACL(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "protect " + path);
  if (st.st_uid != ::geteuid() && ::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    return Error::FromErrno(errno, "protect " + path);
  }
  // The mask includes the setuid, setgid and sticky bits, so 04600 is reset as well as 0644.
  if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
    return Error::FromErrno(errno, "protect " + path);
  }
  return {};
}

// Replaces the file by rename, so a reader sees either the old content or the new. The temporary
// file lies in the target's own folder because rename can't cross file systems.
Result<> WriteSecret(const std::string& path, ByteView bytes) {
  const std::string dir = ParentOf(path);
  KV_TRY(MakeDirs(dir, 0700));
  std::string tmp;
  UniqueFd fd;
  for (;;) {
    tmp = dir + "/.kelvora-secret-" + std::to_string(RandomUint64() % 10000000000ULL);
    // O_EXCL refuses a name that already exists; the loop then draws another. Other errors end it.
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) break;
    if (errno != EEXIST) return Error::FromErrno(errno, "create " + tmp);
  }
  // The umask may have removed bits from the mode given to open; this sets exactly 0600 before any
  // secret byte is written.
  Result<> result = RestrictSecretACL(tmp);
  std::size_t done = 0;
  // From here result holds the first error, and later steps are skipped once it is set. A short
  // write continues where it stopped: if 60 of 100 bytes went out, the next call sends the other
  // 40.
  while (result && done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::FromErrno(errno, "write " + tmp);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (result && ::fsync(fd.get()) != 0) result = Error::FromErrno(errno, "sync " + tmp);
  // The close runs after a failure too, but its error is kept only when there is no earlier one.
  if (auto closed = fd.Close(); !closed && result) {
    result = Error::FromErrno(closed.error().code().value(), "close " + tmp);
  }
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) {
    result = Error::FromErrno(errno, "rename " + tmp + " " + path);
  }
  if (!result) ::unlink(tmp.c_str());
  return result;
}

// Returns the 32-byte master key, creating the file when it is missing and converting the plain
// form to the protected one.
Result<SecretBytes> EnsureKey(const std::string& master_key_path, platform::MachineProtect& protect,
                              RandomSource& random) {
  if (auto restricted = RestrictSecretACL(master_key_path);
      !restricted && !IsNotFound(restricted.error())) {
    return restricted.error();
  }
  auto read = ReadWholeFile(master_key_path);
  if (!read) {
    // Only a missing file leads to a new key. Making one after another read error would replace a
    // key that existing blobs still need.
    if (!IsNotFound(read.error())) return read.error();
    SecretBytes key(kKeySize);
    KV_TRY(random.Fill(key.span()));
    // The key is stored before it is handed out, so nothing gets sealed under a key that was not
    // saved.
    KV_TRY(StoreKey(master_key_path, key, protect));
    return key;
  }
  SecretBytes data(std::move(*read));
  // The length decides before the magic is looked at. Conversion keeps the same key bytes, so
  // existing blobs still open; if it fails, the caller gets the error and not the key.
  if (data.size() == kKeySize) {
    // The older plain form: the key itself. Convert it in place.
    KV_TRY(StoreKey(master_key_path, data, protect));
    return data;
  }
  // The size must exceed the magic's 4 bytes, so a file of "KVK1" alone ends as "invalid master
  // key".
  if (data.size() > kKeyMagic.size() && StartsWith(data.view(), kKeyMagic)) {
    KV_ASSIGN_OR_RETURN(SecretBytes key,
                        UnprotectMachine(data.view().subspan(kKeyMagic.size()), protect));
    // The cipher calls take a bare pointer and read 32 bytes from it, so a shorter key must not
    // get past this point.
    if (key.size() != kKeySize) return Error("invalid unprotected master key");
    return key;
  }
  return Error("invalid master key");
}

}  // namespace internal

Result<Bytes> ProtectMachine(ByteView data, platform::MachineProtect& protect) {
  if (data.empty()) return Error("empty secret");
  return protect.CryptProtectData(
      data, platform::CRYPTPROTECT_LOCAL_MACHINE | platform::CRYPTPROTECT_UI_FORBIDDEN);
}

Result<SecretBytes> UnprotectMachine(ByteView data, platform::MachineProtect& protect) {
  if (data.empty()) return Error("empty protected key");
  return protect.CryptUnprotectData(
      data, platform::CRYPTPROTECT_LOCAL_MACHINE | platform::CRYPTPROTECT_UI_FORBIDDEN);
}

namespace {

// The member names are the stored format; renaming one breaks the reading of existing blobs. The
// record is allocated once and not freed, so no destructor runs on it at exit.
const json::Record<ConnectionSecret>& SecretRecord() {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  static const json::Record<ConnectionSecret>& record = *new json::Record<ConnectionSecret>(
      {
          Member("profile_id", &ConnectionSecret::profile_id),
          Member("domain", &ConnectionSecret::domain, kOmitEmpty),
          Member("username", &ConnectionSecret::username, kOmitEmpty),
          Member("password", &ConnectionSecret::password),
      },
      {.not_object = "connection secret: not a JSON object"});
  return record;
}

}  // namespace

Result<> Save(const std::string& master_key_path, const std::string& blob_path,
              const ConnectionSecret& secret, platform::MachineProtect& protect,
              RandomSource& random) {
  internal::InitSodium();
  KV_ASSIGN_OR_RETURN(SecretBytes key, internal::EnsureKey(master_key_path, protect, random));
  std::array<std::uint8_t, internal::kNonceSize> nonce;
  // Each save draws a new nonce: using one twice under the same key would break the cipher's
  // protection.
  KV_TRY(random.Fill(nonce));
  OrderedJson j = SecretRecord().Encode(secret);
  std::string plain = JsonCompact(j);
  // Clears the password's copy in the JSON tree, after the text was made from it. It relies on the
  // record writing "password" even when empty.
  Wipe(j["password"].get_ref<std::string&>());
  const std::size_t head = internal::kBlobMagic.size() + nonce.size();
  // Header, ciphertext and tag: 50 bytes of JSON give 28 + 50 + 16 = 94.
  Bytes blob(head + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::copy(internal::kBlobMagic.begin(), internal::kBlobMagic.end(), blob.begin());
  std::copy(nonce.begin(), nonce.end(), blob.begin() + internal::kBlobMagic.size());
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      blob.data() + head, &sealed_len, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(internal::kSecretBlobLabel.data()),
      internal::kSecretBlobLabel.size(), nullptr, nonce.data(), key.data());
  // Wiped before the file is written, so a failed write leaves by the same cleared path.
  Wipe(plain);
  return internal::WriteSecret(blob_path, blob);
}

Result<ConnectionSecret> Load(const std::string& master_key_path, const std::string& blob_path,
                              platform::MachineProtect& protect, RandomSource& random) {
  internal::InitSodium();
  // The blob is checked before the key is touched, so with no blob no master key gets created.
  if (auto restricted = internal::RestrictSecretACL(blob_path); !restricted) {
    if (IsNotFound(restricted.error())) return Error(ErrPasswordNotConfigured);
    return restricted.error();
  }
  auto blob = ReadWholeFile(blob_path);
  if (!blob) {
    // The blob can vanish between the permission step and the read; that counts as not configured
    // too.
    if (IsNotFound(blob.error())) return Error(ErrPasswordNotConfigured);
    return blob.error();
  }
  KV_ASSIGN_OR_RETURN(SecretBytes key, internal::EnsureKey(master_key_path, protect, random));
  const std::size_t head = internal::kBlobMagic.size() + internal::kNonceSize;
  if (blob->size() < head || !internal::StartsWith(*blob, internal::kBlobMagic)) {
    return Error(ErrInvalidSecretBlob);
  }
  const std::size_t sealed_len = blob->size() - head;
  // Keeps the subtraction below from wrapping: a 30-byte blob has a valid header but only 2 bytes
  // after it, less than the 16-byte tag.
  if (sealed_len < crypto_aead_xchacha20poly1305_ietf_ABYTES) return Error(ErrSecretAuthentication);
  SecretBytes plain(sealed_len - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long plain_len = 0;
  // Decryption checks the tag over ciphertext and label; a wrong key, an altered nonce or damaged
  // data all end here.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &plain_len, nullptr, blob->data() + head, sealed_len,
          reinterpret_cast<const unsigned char*>(internal::kSecretBlobLabel.data()),
          internal::kSecretBlobLabel.size(), blob->data() + internal::kBlobMagic.size(),
          key.data()) != 0) {
    return Error(ErrSecretAuthentication);
  }
  KV_ASSIGN_OR_RETURN(JsonValue v, ParseJson(AsString(plain.view())));
  JsonWipeGuard wipe_tree(v);
  ConnectionSecret secret;
  KV_TRY(SecretRecord().Decode(v, secret));
  // ConnectionSecret declares a destructor and so has no implicit move: the result gets a copy,
  // and the local one wipes its password on leaving.
  return secret;
}

Result<> RemoveBlob(const std::string& blob_path) {
  if (::unlink(blob_path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove " + blob_path);
  }
  return {};
}

Result<> RestoreBlob(const std::string& blob_path, ByteView previous,
                     const std::optional<Error>& previous_read_error) {
  // With no blob before the save, undoing it means deleting the new one; writing the empty bytes
  // back would leave a file that loads as invalid.
  if (previous_read_error && IsNotFound(*previous_read_error)) return RemoveBlob(blob_path);
  return internal::WriteSecret(blob_path, previous);
}

// Key file, protection and JSON errors give false, so a caller can tell a missing or unreadable
// credential from those.
bool IsPasswordError(const Error& err) {
  return Is(err, ErrPasswordNotConfigured) || Is(err, ErrInvalidSecretBlob) ||
         Is(err, ErrSecretAuthentication);
}

Result<> SecureExistingFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto restricted = internal::RestrictSecretACL(path);
    if (restricted || IsNotFound(restricted.error())) continue;
    // Files earlier in the list stay restricted and later ones are not reached. The original error
    // goes along as the cause.
    return Error("protect secret file " + path + ": " + restricted.error().message(),
                 restricted.error());
  }
  return {};
}

}  // namespace kv::secret
