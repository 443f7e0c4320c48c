/*
 * Stores a repository's key in a JSON file, sealed in a box, and opens it again. Saving and
 * loading both derive the wrap key from the installation's material and the repository ID and bind
 * the same ID as additional data, so the two directions agree only when material and ID match byte
 * for byte. Loading takes the ID from the file itself and leaves the comparison with an expected
 * ID to the caller. Ensuring tries a load first and saves only when the file is missing.
 */
#include "internal/repocrypto/repository_key.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/appdata/files.h"
#include "internal/base/crypto.h"
#include "internal/base/json_record.h"
#include "internal/base/native_file.h"
#include "internal/base/wipe.h"
#include "internal/repository/tree.h"

namespace kv::repocrypto {
namespace {

// Fixed for good; every program that reads the repository uses the same texts.
constexpr std::string_view kRepositoryKeyAadPrefix = "kelvora/repository-key/box1/";
constexpr std::string_view kWrapKeyLabel = "rk1";
static_assert(kRepositoryKeyAadPrefix.size() == 28 && kRepositoryKeyAadPrefix.back() == '/');
static_assert(kWrapKeyLabel.size() == 3);

Result<SecretBytes> OpenWrapKey(const std::string& repository_id,
                                const InstallationSettings& installation) {
  const std::string& material = installation.RepositoryKeyWrapMaterial;
  if (material.empty()) {
    return Error("installation setting RepositoryKeyWrapMaterial is not set");
  }
  // The characters themselves are the key bytes: nothing is decoded, so 32 hex digits count as 32
  // bytes and not as 16.
  if (material.size() != 32) {
    return Error("installation setting RepositoryKeyWrapMaterial must be 32 bytes");
  }
  return HkdfSha256(AsBytes(material), AsBytes(repository_id), AsBytes(kWrapKeyLabel), 32);
}

// The ID enters as written, without folding its case, so a file saved for "abc" does not open once
// its ID reads "ABC".
std::string Aad(const std::string& repository_id) {
  return std::string(kRepositoryKeyAadPrefix) + repository_id;
}

}  // namespace

LoadedRepositoryKey::~LoadedRepositoryKey() { Wipe(key); }

const json::Record<RepositoryKeyFile>& RepositoryKeyFileRecord() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // static destruction.
  static const json::Record<RepositoryKeyFile>& record = *new json::Record<RepositoryKeyFile>(
      {
          json::Member("version", &RepositoryKeyFile::version),
          json::Member("repository_id", &RepositoryKeyFile::repository_id),
          json::Member("key", &RepositoryKeyFile::key, BoxRecord()),
      },
      {.not_object = "repository key file: not a JSON object"});
  return record;
}

std::string RepositoryKeyPath(const std::string& repository_root) {
  return repository::RepositoryKeyPath(repository_root);
}

Result<> SaveRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                           const Key32& key, const InstallationSettings& installation,
                           RandomSource& random) {
  // Loading refuses an empty ID, so a file saved with one could never be opened.
  if (repository_id.empty()) return Error("repository_id is required");
  KV_ASSIGN_OR_RETURN(SecretBytes wrap, OpenWrapKey(repository_id, installation));
  KV_ASSIGN_OR_RETURN(Box box, SealBox(wrap.view(), key, Aad(repository_id), random));
  const std::string text = JsonIndent(
      RepositoryKeyFileRecord().Encode(RepositoryKeyFile{1, repository_id, std::move(box)}));
  KV_TRY(MakeDirs(repository::RepositoryEncryptionDir(repository_root), 0700));
  return appdata::WriteExclusive(RepositoryKeyPath(repository_root), AsBytes(text), 0600);
}

Result<> SaveRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                           const Key32& key) {
  KV_ASSIGN_OR_RETURN(InstallationSettings installation, LoadInstallationSettings());
  return SaveRepositoryKey(repository_root, repository_id, key, installation);
}

Result<LoadedRepositoryKey> LoadRepositoryKey(const std::string& repository_root,
                                              const InstallationSettings& installation) {
  KV_ASSIGN_OR_RETURN(Bytes data, ReadWholeFile(RepositoryKeyPath(repository_root)));
  RepositoryKeyFile file;
  KV_TRY(RepositoryKeyFileRecord().Parse(AsString(data), file));
  // A field absent from the JSON keeps its zero value, so a file without a version (0) or an ID
  // stops here.
  if (file.version != 1 || file.repository_id.empty()) {
    return Error("invalid repository key file");
  }
  KV_ASSIGN_OR_RETURN(SecretBytes wrap, OpenWrapKey(file.repository_id, installation));
  auto plain = OpenBox(wrap.view(), file.key, Aad(file.repository_id));
  // A wrong wrap key, an edited ID and a damaged box all fail the same way in OpenBox and share
  // this message.
  if (!plain) return Error("invalid repository key file");
  LoadedRepositoryKey out;
  // Must come before the copy, which writes as many bytes as the box held into a 32-byte array.
  if (plain->size() != out.key.size()) return Error("invalid repository key length");
  out.repository_id = file.repository_id;
  std::copy(plain->view().begin(), plain->view().end(), out.key.begin());
  return out;
}

Result<LoadedRepositoryKey> LoadRepositoryKey(const std::string& repository_root) {
  KV_ASSIGN_OR_RETURN(InstallationSettings installation, LoadInstallationSettings());
  return LoadRepositoryKey(repository_root, installation);
}

Result<> EnsureRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                             const Key32& key, const InstallationSettings& installation,
                             RandomSource& random) {
  auto loaded = LoadRepositoryKey(repository_root, installation);
  if (loaded) return {};
  // Only a missing file may lead to a save; a file that exists but does not open is reported and
  // kept. Should another process create the file after the load, the exclusive write fails with
  // the already-exists error.
  if (!IsNotFound(loaded.error())) return loaded.error();
  return SaveRepositoryKey(repository_root, repository_id, key, installation, random);
}

Result<> EnsureRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                             const Key32& key) {
  KV_ASSIGN_OR_RETURN(InstallationSettings installation, LoadInstallationSettings());
  return EnsureRepositoryKey(repository_root, repository_id, key, installation);
}

Result<bool> HasRepositoryKey(const std::string& repository_root) {
  const std::string path = RepositoryKeyPath(repository_root);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::FromErrno(errno, "stat " + path);
}

}  // namespace kv::repocrypto
