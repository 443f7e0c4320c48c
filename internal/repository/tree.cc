/*
 * Builds the paths of the repository layout by string joining alone, with no file access and no
 * check of the parts. Longer paths are made from shorter ones: a generation's folder comes from
 * its machine's folder, which comes from the root. A folder name therefore changes in one place
 * for everything beneath it.
 */
#include "internal/repository/tree.h"

namespace kv::repository {

// Puts in one "/" whatever the parts hold: a base of "/mnt/r/" would give "/mnt/r//objects", so
// pass bases without a trailing slash.
std::string JoinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

std::string InfoPath(std::string_view root) { return JoinPath(root, kInfoFile); }
std::string ObjectsDir(std::string_view root) { return JoinPath(root, kObjectsDir); }
std::string TempDir(std::string_view root) { return JoinPath(root, kTempDir); }
std::string ProbeDir(std::string_view root) { return JoinPath(root, kProbeDir); }
std::string MachinesDir(std::string_view root) { return JoinPath(root, kMachinesDir); }
std::string RepositoryEncryptionDir(std::string_view root) {
  return JoinPath(root, kEncryptionDir);
}
// The encryption folder here sits directly under the root; each machine has another of the same
// name in its own folder.
std::string RepositoryKeyPath(std::string_view root) {
  return JoinPath(RepositoryEncryptionDir(root), kRepositoryKeyFile);
}

std::string MachineDir(std::string_view root, std::string_view machine_id) {
  return JoinPath(MachinesDir(root), machine_id);
}
std::string HostnamePath(std::string_view root, std::string_view machine_id) {
  return JoinPath(MachineDir(root, machine_id), kHostnameFile);
}
std::string MachineEncryptionDir(std::string_view root, std::string_view machine_id) {
  return JoinPath(MachineDir(root, machine_id), kEncryptionDir);
}
// The revision is written in decimal without padding, so names don't sort by revision:
// "keyslot.10.json" comes before "keyslot.2.json". Compare the parsed numbers instead.
std::string KeySlotPath(std::string_view root, std::string_view machine_id,
                        std::uint64_t revision) {
  std::string name(kKeySlotPrefix);
  name += std::to_string(revision);
  name += kSlotSuffix;
  return JoinPath(MachineEncryptionDir(root, machine_id), name);
}
// "keyslot.json" both starts with kKeySlotPrefix and ends with kSlotSuffix, as the two share its
// dot. Code that looks for revisions by prefix and suffix has to rule this name out.
std::string LegacyKeySlotPath(std::string_view root, std::string_view machine_id) {
  return JoinPath(MachineEncryptionDir(root, machine_id), kLegacyKeySlotFile);
}
std::string RecoverySlotPath(std::string_view root, std::string_view machine_id,
                             std::uint64_t revision) {
  std::string name(kRecoverySlotPrefix);
  name += std::to_string(revision);
  name += kSlotSuffix;
  return JoinPath(MachineEncryptionDir(root, machine_id), name);
}
std::string RecoveryInfoPath(std::string_view root, std::string_view machine_id) {
  return JoinPath(MachineEncryptionDir(root, machine_id), kRecoveryInfoFile);
}
// Starts at kMachinesDir instead of the root and uses backslashes, so the result is for display
// and not for opening files. An empty `name` leaves a trailing backslash.
std::string MachineEncryptionFileName(std::string_view machine_id, std::string_view name) {
  std::string out(kMachinesDir);
  for (std::string_view part : {machine_id, kEncryptionDir, name}) {
    out += '\\';
    out += part;
  }
  return out;
}
std::string GenerationsDir(std::string_view root, std::string_view machine_id) {
  return JoinPath(MachineDir(root, machine_id), kGenerationsDir);
}
std::string GenerationDir(std::string_view root, std::string_view machine_id,
                          std::string_view generation_id) {
  return JoinPath(GenerationsDir(root, machine_id), generation_id);
}

// This and the functions below take the whole folder path, as GenerationDir returns it, and not a
// generation ID.
std::string CatalogPath(std::string_view generation_dir) {
  return JoinPath(generation_dir, kCatalogFile);
}
std::string ManifestPath(std::string_view generation_dir) {
  return JoinPath(generation_dir, kManifestFile);
}
std::string CompleteMarkerPath(std::string_view generation_dir) {
  return JoinPath(generation_dir, kCompleteMarkerFile);
}
std::string TombstonePath(std::string_view generation_dir) {
  return JoinPath(generation_dir, kTombstoneFile);
}

}  // namespace kv::repository
