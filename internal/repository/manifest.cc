/*
 * Converts a Manifest to and from JSON through one table of members, which serves both directions
 * so that key names cannot drift apart. ToJson and EncodeManifest walk the table to write, and
 * DecodeManifest parses text through it into a fresh Manifest.
 */
#include "internal/repository/manifest.h"

#include "internal/base/json_record.h"

namespace kv::repository {
namespace {

// Adapts the volume's own conversion functions to the codec interface, so the member table can
// apply them to each list element.
json::Codec<bitlocker::Volume> VolumeCodec() {
  return json::ObjectCodec<bitlocker::Volume>(
      [](const bitlocker::Volume& v) { return bitlocker::ToJson(v); },
      [](const JsonValue& j, bitlocker::Volume& v) -> Result<> {
        KV_ASSIGN_OR_RETURN(v, bitlocker::VolumeFromJson(j));
        return {};
      });
}

// The order of the members is the order of the keys in the output. The table is built on the first
// call and shared by later ones.
const json::Record<Manifest>& ManifestRecord() {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  // For optional members only absence counts: a present value is written even if all its fields
  // are defaults.
  constexpr json::Options kOmitAbsent{.write = json::Write::kOmitAbsent};
  static const json::Record<Manifest> record(
      {
          Member("generation_id", &Manifest::GenerationID),
          Member("machine_id", &Manifest::MachineID),
          Member("machine_name", &Manifest::MachineName, kOmitEmpty),
          Member("created_at", &Manifest::CreatedAt),
          Member("backup_kind", &Manifest::BackupKind),
          Member("parent_generation_id", &Manifest::ParentGenerationID, kOmitEmpty),
          Member("exclude_summary", &Manifest::ExcludeSummary, kOmitEmpty),
          Member("warnings", &Manifest::Warnings),
          Member("skipped_count", &Manifest::SkippedCount, kOmitEmpty),
          Member("source_roots", &Manifest::SourceRoots, kOmitEmpty),
          Member("disaster_recovery", &Manifest::DisasterRecovery,
                 json::ViaToJson<DisasterRecoveryMetadata>(), kOmitAbsent),
          Member("disk_layout", &Manifest::DiskLayout, json::ViaToJson<DiskLayoutMetadata>(),
                 kOmitAbsent),
          Member("source_environment", &Manifest::SourceEnvironment,
                 json::ViaToJson<hostenv::Environment>(), kOmitAbsent),
          Member("encryption_volumes", &Manifest::EncryptionVolumes, VolumeCodec(), kOmitEmpty),
          Member("catalog_sha256", &Manifest::CatalogSHA256, kOmitEmpty),
      },
      {.not_object = "manifest is not a JSON object"});
  return record;
}

}  // namespace

OrderedJson ToJson(const Manifest& m) { return ManifestRecord().Encode(m); }

std::string EncodeManifest(const Manifest& manifest) { return JsonIndent(ToJson(manifest)); }

Result<Manifest> DecodeManifest(std::string_view text) {
  // Starts from default values, which remain for keys the text does not have.
  Manifest m;
  KV_TRY(ManifestRecord().Parse(text, m));
  return m;
}

}  // namespace kv::repository
