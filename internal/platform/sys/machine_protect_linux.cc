/*
 * Protects data with AES-256-GCM under a key kept in a file, so that whoever can read that file
 * can open the blobs. Protecting and unprotecting both go through LoadOrCreateKey, which reads the
 * key afresh on each call and makes the file when it is not found. No key is cached in the object,
 * so separate instances and processes agree through the file alone. A second class puts off
 * choosing the key file until its first call and then forwards to the first class.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <cerrno>
#include <string>
#include <system_error>

#include "internal/base/crypto.h"
#include "internal/base/native_file.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/sys/machine_protect.h"

namespace kv::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'K', 'V', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kScopeMachine = 1;
// Four magic bytes, the version and the scope: 4 + 1 + 1 = 6.
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kKeySize = 32;

// Gives the folder part of a path: "/etc/kelvora/machine.key" gives "/etc/kelvora", "/machine.key"
// gives "/" and a bare "machine.key" gives ".".
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class LinuxMachineProtect : public MachineProtect {
 public:
  explicit LinuxMachineProtect(LinuxMachineProtectOptions options)
      : key_path_(std::move(options.key_path)),
        random_(options.random ? *options.random : SecureRandom()) {}

  Result<Bytes> CryptProtectData(ByteView data, std::uint32_t flags) override {
    // Tested before the key is loaded, so a refused call does not leave a new key file behind.
    if ((flags & CRYPTPROTECT_LOCAL_MACHINE) == 0) {
      return Win32Error(ERROR_NOT_SUPPORTED, "CryptProtectData");
    }
    KV_ASSIGN_OR_RETURN(SecretBytes key, LoadOrCreateKey());
    std::array<std::uint8_t, kHeaderSize + kGcmNonceSize> head = {
        kMagic[0], kMagic[1], kMagic[2], kMagic[3], kVersion, kScopeMachine};
    auto nonce = std::span(head).subspan(kHeaderSize);
    // Each blob needs a fresh nonce, since GCM loses its protection when one repeats under the
    // same key.
    KV_TRY(random_.Fill(nonce));
    KV_ASSIGN_OR_RETURN(Bytes sealed,
                        AesGcmSeal(key.view(), nonce, data, std::span(head).first(kHeaderSize)));
    Bytes blob(head.size() + sealed.size());
    std::copy(head.begin(), head.end(), blob.begin());
    std::copy(sealed.begin(), sealed.end(), blob.begin() + head.size());
    return blob;
  }

  Result<SecretBytes> CryptUnprotectData(ByteView blob, std::uint32_t) override {
    // The shortest valid blob is 6 + 12 + 16 = 34 bytes, that of empty data. The length test comes
    // first because the magic, version and scope tests read the first six bytes.
    if (blob.size() < kHeaderSize + kGcmNonceSize + kGcmTagSize ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) || blob[4] != kVersion ||
        blob[5] != kScopeMachine) {
      return Win32Error(ERROR_INVALID_DATA, "CryptUnprotectData");
    }
    KV_ASSIGN_OR_RETURN(SecretBytes key, LoadOrCreateKey());
    auto opened = AesGcmOpen(key.view(), blob.subspan(kHeaderSize, kGcmNonceSize),
                             blob.subspan(kHeaderSize + kGcmNonceSize), blob.first(kHeaderSize));
    if (!opened) {
      // Only a failed authentication means a foreign key or damage; other errors pass through
      // unchanged.
      if (Is(opened.error(), ErrAuthentication)) {
        return Win32Error(NTE_BAD_KEY_STATE, "CryptUnprotectData");
      }
      return opened.error();
    }
    return SecretBytes(std::move(*opened));
  }

 private:
  Result<SecretBytes> ReadKey() {
    auto data = ReadWholeFile(key_path_);
    if (!data) return data.error();
    SecretBytes key(std::move(*data));
    // This error is not a "not found", so LoadOrCreateKey hands it on and does not put a new key
    // over the file.
    if (key.size() != kKeySize) {
      return Error(
          Win32Code(ERROR_INVALID_DATA),
          "machine key " + key_path_ + ": " + std::to_string(key.size()) + " bytes, want 32");
    }
    return key;
  }

  // Makes the key file without ever showing a partly written key: the key goes to
  // a private temporary file that is then hard-linked to its name, which fails
  // when another process got there first, so every process ends with the same key.
  Result<> CreateKey() {
    const std::string dir = ParentOf(key_path_);
    KV_TRY(MakeDirs(dir, 0700));
    SecretBytes key(kKeySize);
    KV_TRY(random_.Fill(key.span()));
    std::string tmp;
    UniqueFd fd;
    // O_EXCL refuses a name already in use, and the loop then draws another. The number does not
    // come from random_, so the key and nonce remain that source's only draws.
    for (;;) {
      tmp = key_path_ + ".new-" + std::to_string(RandomUint64() % 10000000000ULL);
      fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.valid()) break;
      if (errno != EEXIST) return Error::FromErrno(errno, "create machine key " + tmp);
    }
    Result<> result;
    ssize_t n = ::write(fd.get(), key.data(), key.size());
    if (n != static_cast<ssize_t>(key.size())) {
      // A short write sets no errno, so it is reported as EIO.
      result = Error::FromErrno(n < 0 ? errno : EIO, "write machine key " + tmp);
    } else if (::fsync(fd.get()) != 0) {
      result = Error::FromErrno(errno, "sync machine key " + tmp);
    }
    // A close error is recorded only when nothing failed before it, so the first cause is the one
    // returned.
    if (auto closed = fd.Close(); !closed && result) {
      result = Error::FromErrno(closed.error().code().value(), "close " + tmp);
    }
    // The link comes after the sync, so the final name never appears before the key's bytes were
    // flushed. EEXIST counts as success because another process's key is then in place.
    if (result && ::link(tmp.c_str(), key_path_.c_str()) != 0 && errno != EEXIST) {
      result = Error::FromErrno(errno, "link machine key " + key_path_);
    }
    ::unlink(tmp.c_str());
    if (!result) return result;
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the new name itself durable; a failure here is ignored, as the key
    // is already usable.
    if (dfd.valid()) (void)::fsync(dfd.get());
    return {};
  }

  // Reads the file again after CreateKey, since the key made here may have lost the race to
  // another process's key.
  Result<SecretBytes> LoadOrCreateKey() {
    auto key = ReadKey();
    if (key || !IsNotFound(key.error())) return key;
    KV_TRY(CreateKey());
    return ReadKey();
  }

  const std::string key_path_;
  // Held by reference, so a source given in the options must outlive this object.
  RandomSource& random_;
};

// The stand-in over the key file that the machine description names, made on
// first use; every call fails with the description's error when it cannot load.
class SystemMachineProtect final : public MachineProtect {
 public:
  Result<Bytes> CryptProtectData(ByteView data, std::uint32_t flags) override {
    KV_ASSIGN_OR_RETURN(MachineProtect * protect, Get());
    return protect->CryptProtectData(data, flags);
  }
  Result<SecretBytes> CryptUnprotectData(ByteView blob, std::uint32_t flags) override {
    KV_ASSIGN_OR_RETURN(MachineProtect * protect, Get());
    return protect->CryptUnprotectData(blob, flags);
  }

 private:
  Result<MachineProtect*> Get() {
    // An early return still uses up the once flag, so a failed load leaves protect_ null, which
    // the test below turns into the description's error.
    std::call_once(once_, [this] {
      auto machine = CurrentMachine();
      if (!machine) return;
      LinuxMachineProtectOptions options;
      options.key_path = (*machine)->machine_key_file;
      protect_ = NewLinuxMachineProtect(std::move(options));
    });
    if (!protect_) {
      auto machine = CurrentMachine();
      return machine.error();
    }
    return protect_.get();
  }

  std::once_flag once_;
  std::unique_ptr<MachineProtect> protect_;
};

}  // namespace

std::unique_ptr<MachineProtect> NewLinuxMachineProtect(LinuxMachineProtectOptions options) {
  return std::make_unique<LinuxMachineProtect>(std::move(options));
}

MachineProtect& DefaultMachineProtect() {
  // Never deleted, so calls made during static destruction still find it.
  static SystemMachineProtect* instance = new SystemMachineProtect();
  return *instance;
}

}  // namespace kv::platform
