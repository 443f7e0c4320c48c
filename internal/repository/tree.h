#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::repository {

// The layout of a repository folder. Every path is native, joined with "/", and
// built from the root that the destination connection handed over. Machine and
// generation IDs enter as they are: callers pass a single plain path component.
// Folders the engine creates get mode 0700, files 0600.

inline constexpr std::string_view kInfoFile = "repository.json";
inline constexpr std::string_view kObjectsDir = "objects";
inline constexpr std::string_view kTempDir = "temp";
inline constexpr std::string_view kProbeDir = ".tmp";
inline constexpr std::string_view kMachinesDir = "machines";
inline constexpr std::string_view kEncryptionDir = "encryption";
inline constexpr std::string_view kGenerationsDir = "generations";
inline constexpr std::string_view kHostnameFile = "hostname";
inline constexpr std::string_view kCatalogFile = "files.sqlite";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kCompleteMarkerFile = "complete.marker";
inline constexpr std::string_view kTombstoneFile = "tombstone";
inline constexpr std::string_view kRecoveryInfoFile = "recovery-info.txt";
inline constexpr std::string_view kRepositoryKeyFile = "repository-key.json";
// Key-slot files: keyslot.<revision>.json, and the older single keyslot.json.
inline constexpr std::string_view kKeySlotPrefix = "keyslot.";
inline constexpr std::string_view kLegacyKeySlotFile = "keyslot.json";
// Recovery-slot files: recovery-slot.<revision>.json.
inline constexpr std::string_view kRecoverySlotPrefix = "recovery-slot.";
inline constexpr std::string_view kSlotSuffix = ".json";
// The name suffix of generation folders that this system never creates and that
// readers skip.
inline constexpr std::string_view kBuildingSuffix = ".building";

// `base` + "/" + `name`.
std::string JoinPath(std::string_view base, std::string_view name);

// <root>/repository.json: the identity file, which also carries the activity lease.
std::string InfoPath(std::string_view root);
// <root>/objects, <root>/temp, <root>/.tmp, <root>/machines.
std::string ObjectsDir(std::string_view root);
std::string TempDir(std::string_view root);
std::string ProbeDir(std::string_view root);
std::string MachinesDir(std::string_view root);
// <root>/encryption and <root>/encryption/repository-key.json.
std::string RepositoryEncryptionDir(std::string_view root);
std::string RepositoryKeyPath(std::string_view root);

// <root>/machines/<machine ID> and the files and folders in it.
std::string MachineDir(std::string_view root, std::string_view machine_id);
std::string HostnamePath(std::string_view root, std::string_view machine_id);
std::string MachineEncryptionDir(std::string_view root, std::string_view machine_id);
// encryption/keyslot.<n>.json, and the older single encryption/keyslot.json.
std::string KeySlotPath(std::string_view root, std::string_view machine_id, std::uint64_t revision);
std::string LegacyKeySlotPath(std::string_view root, std::string_view machine_id);
// encryption/recovery-slot.<n>.json and encryption/recovery-info.txt.
std::string RecoverySlotPath(std::string_view root, std::string_view machine_id,
                             std::uint64_t revision);
std::string RecoveryInfoPath(std::string_view root, std::string_view machine_id);
// machines\<machine ID>\encryption\<name>: how a file of that folder is named to
// the user, relative to the root and in Windows form.
std::string MachineEncryptionFileName(std::string_view machine_id, std::string_view name);
std::string GenerationsDir(std::string_view root, std::string_view machine_id);
std::string GenerationDir(std::string_view root, std::string_view machine_id,
                          std::string_view generation_id);

// The files of one generation folder.
std::string CatalogPath(std::string_view generation_dir);
std::string ManifestPath(std::string_view generation_dir);
std::string CompleteMarkerPath(std::string_view generation_dir);
std::string TombstonePath(std::string_view generation_dir);

}  // namespace kv::repository
