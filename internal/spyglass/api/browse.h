#pragma once

// Catalog browsing helpers shared by the browse routes and later route files.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/repository/generation.h"
#include "internal/repository/generation_listing.h"
#include "internal/repository/reader.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

// One catalog listing entry: "name", "path", "size" (left out when 0), "is_dir",
// "modified_at" (RFC 3339 with nanoseconds, always written).
struct browseEntry {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  bool is_dir = false;
  Time modified_at;
};
OrderedJson ToJson(const browseEntry& entry);

// The machine's name: the first non-blank manifest name of its readable
// generations, else from its plaintext listings, else its ID.
std::string machineDisplayName(const repository::Reader& reader, const std::string& machine_id);

// A generation record from a plaintext listing: a manifest with only the listing's
// fields ("base" for an empty kind; a disaster-recovery block with the layout alone
// when there is one).
repository::Generation listingToGeneration(const std::string& machine_id,
                                           const repository::GenerationListing& listing);

// "フルバックアップ", "差分バックアップ", the kind itself, or "バックアップ".
std::string backupKindLabel(std::string_view kind);
// The creation time in the service's local time: "YYYY/MM/DD hh:mm".
std::string localMinuteText(Time t);
// {"id", "label", "kind", "created_at", "machine_name", "Manifest"}.
OrderedJson toGenerationView(const std::string& machine_id, const repository::Generation& g);

// `text` as a decimal integer of at least `minimum`, capped at `maximum`; anything
// else gives `fallback`.
std::int64_t queryInt(std::string_view text, std::int64_t fallback, std::int64_t minimum,
                      std::int64_t maximum);

// Every row of the generation, from the one-entry cache (read once per generation,
// under catalog_mu).
Result<std::shared_ptr<const CatalogCache>> catalogCached(HostState& host,
                                                          const std::string& machine,
                                                          const std::string& generation);

// "@partition" or a path below it (case-sensitive).
bool isPartitionBrowsePath(std::string_view path);

// The search hits among `rows` for `search` over the whole generation, by name.
std::vector<browseEntry> immediateChildren(const std::vector<repository::FileEntry>& rows,
                                           std::string_view folder, std::string_view search);

// A folder's listing (no search) or the search hits (search not blank).
Result<std::vector<browseEntry>> listChildrenCached(HostState& host, const std::string& machine,
                                                    const std::string& generation,
                                                    const std::string& path,
                                                    const std::string& search);

}  // namespace kv::spyglass::api
