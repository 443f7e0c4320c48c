#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/repocrypto/box.h"
#include "internal/repocrypto/installation.h"
#include "internal/repocrypto/keys.h"

namespace kv::repocrypto {

// The content of encryption/repository-key.json: the Repository key sealed under a
// wrap key made from the installation's RepositoryKeyWrapMaterial and the repository
// ID, so that a machine registering for the first time takes the key over.
struct RepositoryKeyFile {
  int version = 0;
  std::string repository_id;
  Box key;
};

// The JSON form of the file: "version", "repository_id", "key" in that order.
const json::Record<RepositoryKeyFile>& RepositoryKeyFileRecord();

// What LoadRepositoryKey found: the ID the file was written for and its key.
struct LoadedRepositoryKey {
  std::string repository_id;
  Key32 key{};
  ~LoadedRepositoryKey();
};

// <root>/encryption/repository-key.json.
std::string RepositoryKeyPath(const std::string& repository_root);

// Writes the file exclusively (mode 0600, folder 0700). Errors: "repository_id is
// required"; the already-exists error when the file exists (nothing is overwritten);
// "installation setting RepositoryKeyWrapMaterial is not set"; write errors.
Result<> SaveRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                           const Key32& key, const InstallationSettings& installation,
                           RandomSource& random = SecureRandom());
// The same with the settings read from InstallationSettingsPath().
Result<> SaveRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                           const Key32& key);

// Reads and opens the file. Errors: the read error unchanged (IsNotFound when the
// file is missing); the JSON decoding error; "invalid repository key file" (version,
// empty ID, box that does not open); "invalid repository key length"; the settings
// error when the wrap material is not set.
Result<LoadedRepositoryKey> LoadRepositoryKey(const std::string& repository_root,
                                              const InstallationSettings& installation);
Result<LoadedRepositoryKey> LoadRepositoryKey(const std::string& repository_root);

// Writes the file when it does not exist; an existing file that opens stays
// untouched even when its key or ID differ. Other load failures are returned.
Result<> EnsureRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                             const Key32& key, const InstallationSettings& installation,
                             RandomSource& random = SecureRandom());
Result<> EnsureRepositoryKey(const std::string& repository_root, const std::string& repository_id,
                             const Key32& key);

// Whether the file exists; false without error when it does not.
Result<bool> HasRepositoryKey(const std::string& repository_root);

}  // namespace kv::repocrypto
