/*
 * Writes and reads complete.marker, the JSON record that commits a generation. On commit,
 * listingFromManifest condenses the manifest and writeCompleteMarker stores the encoded result in
 * a new file. On listing, generationFolders supplies the candidate folders, ReadGenerationListing
 * decodes their markers, and ListGenerationListings fills in blank machine fields. Both directions
 * go through the one record description in ListingRecord, so the written and the expected keys
 * cannot drift apart.
 */
#include "internal/repository/generation_listing.h"

#include "internal/base/json_record.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/repository/generation.h"
#include "internal/repository/new_file.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

// The order of the members is the key order in the marker. The static record is built on the first
// call and shared afterwards.
const json::Record<GenerationListing>& ListingRecord() {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  static const json::Record<GenerationListing> record(
      {
          Member("generation_id", &GenerationListing::GenerationID),
          Member("machine_id", &GenerationListing::MachineID, kOmitEmpty),
          Member("machine_name", &GenerationListing::MachineName, kOmitEmpty),
          Member("created_at", &GenerationListing::CreatedAt),
          Member("backup_kind", &GenerationListing::BackupKind, kOmitEmpty),
          Member("layout", &GenerationListing::Layout, kOmitEmpty),
          Member("committed_at", &GenerationListing::CommittedAt),
      },
      {.not_object = "not a JSON object"});
  return record;
}

Result<GenerationListing> Decode(std::string_view text) {
  GenerationListing l;
  KV_TRY(ListingRecord().Parse(text, l));
  return l;
}

}  // namespace

OrderedJson ToJson(const GenerationListing& l) { return ListingRecord().Encode(l); }

std::string EncodeGenerationListing(const GenerationListing& listing) {
  return JsonCompact(ToJson(listing)) + "\n";
}

Result<GenerationListing> DecodeGenerationListing(std::string_view text) {
  auto l = Decode(text);
  // The parse error goes along with the sentinel, whose text stays the whole message.
  if (!l) return Error(ErrCompleteMarkerUnparsable, ErrCompleteMarkerUnparsable.text, l.error());
  if (TrimSpace(l->GenerationID).empty()) return Error(ErrCompleteMarkerUnparsable);
  // An absent key leaves CreatedAt at its zero value, which is how absence is detected here.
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
  // Once the marker exists, generationFolders accepts the folder, so the rest of the generation
  // has to be written before this call.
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
  // Read once for the whole list. An unreadable hostname file is not an error; the machine ID then
  // serves as the name.
  if (auto hostname = ReadWholeFile(HostnamePath(root, machine_id))) {
    std::string_view trimmed = TrimSpace(AsString(*hostname));
    if (!trimmed.empty()) fallback_name = std::string(trimmed);
  }
  std::vector<GenerationListing> out;
  for (const std::string& folder : folders) {
    auto listing = ReadGenerationListing(folder);
    // One damaged marker must not hide the machine's other generations.
    if (!listing) continue;
    if (TrimSpace(listing->MachineID).empty()) listing->MachineID = machine_id;
    if (TrimSpace(listing->MachineName).empty()) listing->MachineName = fallback_name;
    out.push_back(std::move(*listing));
  }
  return out;
}

}  // namespace kv::repository
