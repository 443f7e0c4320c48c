#pragma once

#include <string>

#include "internal/base/error.h"

namespace kv::repocrypto {

// Where the installation keeps its settings unless the machine description names
// another file (installation_file).
inline constexpr char kInstallationSettingsPath[] = "/etc/kelvora/installation.json";

// The installation settings file of this process: the machine description's
// installation_file, or kInstallationSettingsPath when the description cannot be
// loaded.
std::string InstallationSettingsPath();

// The two settings that every PC sharing a repository must carry with the same
// values. They live in a root-only JSON file (kInstallationSettingsPath), read
// leniently (key names without regard to case, unknown keys ignored):
//
//   {
//     "EscrowPublicKey": "<X25519 public key of support's escrow key pair:
//                          32 bytes, standard Base64 with its trailing \"=\", 44 characters>",
//     "RepositoryKeyWrapMaterial": "<32 ASCII characters>"
//   }
//
// The file must be a regular file owned by root (or by the user running the
// program) and writable by its owner only, since whoever can change it can redirect
// the escrow copy of every recovery secret. When it does not exist, both settings are
// empty: recovery slots and the repository-key file then cannot be written or read
// until the installation provides them. Files already written open only with the
// values they were written with.
struct InstallationSettings {
  std::string EscrowPublicKey;
  std::string RepositoryKeyWrapMaterial;

  ~InstallationSettings();
};

// Reads the installation settings at `path`. A missing file gives empty settings.
// Errors: the read error; the JSON decoding error; "installation settings PATH must be
// writable by its owner only"; "installation setting RepositoryKeyWrapMaterial must be
// 32 bytes" (when set).
Result<InstallationSettings> LoadInstallationSettings(const std::string& path);
// The settings of InstallationSettingsPath().
Result<InstallationSettings> LoadInstallationSettings();

}  // namespace kv::repocrypto
