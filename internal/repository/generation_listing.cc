#include "internal/repository/generation_listing.h"

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/repository/generation.h"
#include "internal/repository/new_file.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

Result<GenerationListing> Decode(std::string_view text) {
  KV_ASSIGN_OR_RETURN(JsonValue json, ParseJson(text));
  if (!json.is_object()) return Error("not a JSON object");
  GenerationListing l;
  KV_TRY(ReadField(json, "generation_id", l.GenerationID));
  KV_TRY(ReadField(json, "machine_id", l.MachineID));
  KV_TRY(ReadField(json, "machine_name", l.MachineName));
  KV_TRY(ReadTimeField(json, "created_at", l.CreatedAt));
  KV_TRY(ReadField(json, "backup_kind", l.BackupKind));
  KV_TRY(ReadField(json, "layout", l.Layout));
  KV_TRY(ReadTimeField(json, "committed_at", l.CommittedAt));
  return l;
}

}  // namespace

OrderedJson ToJson(const GenerationListing& l) {
  OrderedJson j = OrderedJson::object();
  j["generation_id"] = l.GenerationID;
  if (!l.MachineID.empty()) j["machine_id"] = l.MachineID;
  if (!l.MachineName.empty()) j["machine_name"] = l.MachineName;
  j["created_at"] = FormatRFC3339Nano(l.CreatedAt);
  if (!l.BackupKind.empty()) j["backup_kind"] = l.BackupKind;
  if (!l.Layout.empty()) j["layout"] = l.Layout;
  j["committed_at"] = FormatRFC3339Nano(l.CommittedAt);
  return j;
}

std::string EncodeGenerationListing(const GenerationListing& listing) {
  return JsonCompact(ToJson(listing)) + "\n";
}

Result<GenerationListing> DecodeGenerationListing(std::string_view text) {
  auto l = Decode(text);
  if (!l) return Error(ErrCompleteMarkerUnparsable, ErrCompleteMarkerUnparsable.text, l.error());
  if (TrimSpace(l->GenerationID).empty()) return Error(ErrCompleteMarkerUnparsable);
  if (l->CreatedAt.IsZero()) l->CreatedAt = l->CommittedAt;
  return std::move(*l);
}

GenerationListing listingFromManifest(Time committed_at, const Manifest& m,
                                      const SystemRootSources& sources) {
  GenerationListing l;
  l.GenerationID = m.GenerationID;
  l.MachineID = m.MachineID;
  l.MachineName = m.MachineName;
  l.CreatedAt = m.CreatedAt;
  l.BackupKind = m.BackupKind;
  if (auto block =
          EffectiveDisasterRecovery(m.DisasterRecovery, m.DiskLayout, m.SourceRoots, sources)) {
    l.Layout = block->Layout;
  }
  l.CommittedAt = committed_at;
  return l;
}

Result<> writeCompleteMarker(const std::string& generation_dir, const Manifest& manifest,
                             Clock& clock, const SystemRootSources& sources) {
  const GenerationListing listing = listingFromManifest(clock.Now(), manifest, sources);
  const std::string text = EncodeGenerationListing(listing);
  return writeNewFile(CompleteMarkerPath(generation_dir), AsBytes(text), 0600);
}

Result<GenerationListing> ReadGenerationListing(const std::string& generation_dir) {
  KV_ASSIGN_OR_RETURN(Bytes data, ReadWholeFile(CompleteMarkerPath(generation_dir)));
  return DecodeGenerationListing(AsString(data));
}

Result<std::vector<GenerationListing>> ListGenerationListings(const std::string& root,
                                                              const std::string& machine_id) {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> folders, generationFolders(root, machine_id));
  if (folders.empty()) return std::vector<GenerationListing>{};
  std::string fallback_name = machine_id;
  if (auto hostname = ReadWholeFile(HostnamePath(root, machine_id))) {
    std::string_view trimmed = TrimSpace(AsString(*hostname));
    if (!trimmed.empty()) fallback_name = std::string(trimmed);
  }
  std::vector<GenerationListing> out;
  for (const std::string& folder : folders) {
    auto listing = ReadGenerationListing(folder);
    if (!listing) continue;
    if (TrimSpace(listing->MachineID).empty()) listing->MachineID = machine_id;
    if (TrimSpace(listing->MachineName).empty()) listing->MachineName = fallback_name;
    out.push_back(std::move(*listing));
  }
  return out;
}

}  // namespace kv::repository
