#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/bitlocker/bitlocker.h"
#include "internal/hostenv/environment.h"
#include "internal/repository/disk_layout_record.h"

namespace kv::repository {

inline constexpr std::string_view kBackupKindBase = "base";
inline constexpr std::string_view kBackupKindIncremental = "incremental";

// The facts of one generation that its manifest.json keeps, sealed with the
// machine's metadata key. The backup run fills it; readers decode it leniently.
struct Manifest {
  std::string GenerationID;
  std::string MachineID;
  std::string MachineName;
  Time CreatedAt;
  // kBackupKindBase or kBackupKindIncremental.
  std::string BackupKind;
  std::string ParentGenerationID;
  std::string ExcludeSummary;
  std::vector<std::string> Warnings;
  std::int64_t SkippedCount = 0;
  std::vector<std::string> SourceRoots;
  std::optional<DisasterRecoveryMetadata> DisasterRecovery;
  std::optional<DiskLayoutMetadata> DiskLayout;
  std::optional<hostenv::Environment> SourceEnvironment;
  std::vector<bitlocker::Volume> EncryptionVolumes;
  // SHA-256 of files.sqlite as written, 64 lower-case hex digits; empty in a
  // manifest of an older version, whose catalog is read unchecked.
  std::string CatalogSHA256;
};

// The JSON object of a manifest, keys in this order: "generation_id",
// "machine_id", "machine_name", "created_at", "backup_kind",
// "parent_generation_id", "exclude_summary", "warnings", "skipped_count",
// "source_roots", "disaster_recovery", "disk_layout", "source_environment",
// "encryption_volumes", "catalog_sha256". "generation_id", "machine_id", "created_at",
// "backup_kind" and "warnings" (an array, [] when empty) are always written; the
// others are left out when empty, 0 or absent. Times are RFC 3339 in UTC with up
// to nine fraction digits.
OrderedJson ToJson(const Manifest& manifest);

// The plaintext of manifest.json: the JSON object with two-space indentation and
// a final newline.
std::string EncodeManifest(const Manifest& manifest);

// Decodes a manifest leniently: keys match without regard to case, the last of
// duplicates wins, unknown keys are ignored and absent keys or nulls leave zero
// values. Fails on text that is not a JSON object, on a value of the wrong kind
// or a time that does not parse ("KEY: cause").
Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace kv::repository
