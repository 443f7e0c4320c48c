#include "internal/repository/manifest.h"

namespace kv::repository {
namespace {

Result<> ReadTexts(const JsonValue& object, std::string_view key, std::vector<std::string>& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Error(std::string(key) + ": not an array");
  out.clear();
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    auto s = v->items()[i].AsString();
    if (!s) return s.error().Wrap(std::string(key) + "[" + std::to_string(i) + "]");
    out.push_back(std::move(*s));
  }
  return {};
}

template <class Record>
Result<> ReadRecord(const JsonValue& object, std::string_view key, std::optional<Record>& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Error(std::string(key) + ": not an object");
  Record record = out.value_or(Record{});
  auto r = FromJson(*v, record);
  if (!r) return r.error().Wrap(key);
  out = std::move(record);
  return {};
}

OrderedJson Texts(const std::vector<std::string>& texts) {
  OrderedJson a = OrderedJson::array();
  for (const std::string& s : texts) a.push_back(s);
  return a;
}

}  // namespace

OrderedJson ToJson(const Manifest& m) {
  OrderedJson j = OrderedJson::object();
  j["generation_id"] = m.GenerationID;
  j["machine_id"] = m.MachineID;
  if (!m.MachineName.empty()) j["machine_name"] = m.MachineName;
  j["created_at"] = FormatRFC3339Nano(m.CreatedAt);
  j["backup_kind"] = m.BackupKind;
  if (!m.ParentGenerationID.empty()) j["parent_generation_id"] = m.ParentGenerationID;
  if (!m.ExcludeSummary.empty()) j["exclude_summary"] = m.ExcludeSummary;
  j["warnings"] = Texts(m.Warnings);
  if (m.SkippedCount != 0) j["skipped_count"] = m.SkippedCount;
  if (!m.SourceRoots.empty()) j["source_roots"] = Texts(m.SourceRoots);
  if (m.DisasterRecovery) j["disaster_recovery"] = ToJson(*m.DisasterRecovery);
  if (m.DiskLayout) j["disk_layout"] = ToJson(*m.DiskLayout);
  if (m.SourceEnvironment) j["source_environment"] = hostenv::ToJson(*m.SourceEnvironment);
  if (!m.EncryptionVolumes.empty()) {
    OrderedJson volumes = OrderedJson::array();
    for (const bitlocker::Volume& v : m.EncryptionVolumes) volumes.push_back(bitlocker::ToJson(v));
    j["encryption_volumes"] = std::move(volumes);
  }
  if (!m.CatalogSHA256.empty()) j["catalog_sha256"] = m.CatalogSHA256;
  return j;
}

std::string EncodeManifest(const Manifest& manifest) { return JsonIndent(ToJson(manifest)); }

Result<Manifest> DecodeManifest(std::string_view text) {
  KV_ASSIGN_OR_RETURN(JsonValue json, ParseJson(text));
  if (!json.is_object()) return Error("manifest is not a JSON object");
  Manifest m;
  KV_TRY(ReadField(json, "generation_id", m.GenerationID));
  KV_TRY(ReadField(json, "machine_id", m.MachineID));
  KV_TRY(ReadField(json, "machine_name", m.MachineName));
  KV_TRY(ReadTimeField(json, "created_at", m.CreatedAt));
  KV_TRY(ReadField(json, "backup_kind", m.BackupKind));
  KV_TRY(ReadField(json, "parent_generation_id", m.ParentGenerationID));
  KV_TRY(ReadField(json, "exclude_summary", m.ExcludeSummary));
  KV_TRY(ReadTexts(json, "warnings", m.Warnings));
  KV_TRY(ReadField(json, "skipped_count", m.SkippedCount));
  KV_TRY(ReadTexts(json, "source_roots", m.SourceRoots));
  KV_TRY(ReadRecord(json, "disaster_recovery", m.DisasterRecovery));
  KV_TRY(ReadRecord(json, "disk_layout", m.DiskLayout));
  KV_TRY(ReadRecord(json, "source_environment", m.SourceEnvironment));
  if (const JsonValue* v = json.Find("encryption_volumes"); v && !v->is_null()) {
    if (!v->is_array()) return Error("encryption_volumes: not an array");
    for (std::size_t i = 0; i < v->items().size(); ++i) {
      auto volume = bitlocker::VolumeFromJson(v->items()[i]);
      if (!volume) {
        return volume.error().Wrap("encryption_volumes[" + std::to_string(i) + "]");
      }
      m.EncryptionVolumes.push_back(std::move(*volume));
    }
  }
  KV_TRY(ReadField(json, "catalog_sha256", m.CatalogSHA256));
  return m;
}

}  // namespace kv::repository
