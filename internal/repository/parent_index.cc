/*
 * Builds an index from image path to catalog row for the parent generation, by reading its rows
 * through a short-lived Reader and keeping only the partition images.
 */
#include "internal/repository/parent_index.h"

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/repository/reader.h"

namespace kv::repository {

Result<std::optional<ParentFileIndex>> loadParentFileIndex(const std::string& root,
                                                           const std::string& machine_id,
                                                           const std::string& parent_generation_id,
                                                           ByteView object_key,
                                                           ByteView metadata_key) {
  if (TrimSpace(parent_generation_id).empty()) return std::optional<ParentFileIndex>();
  Reader reader{root, Bytes(object_key.begin(), object_key.end()),
                Bytes(metadata_key.begin(), metadata_key.end())};
  auto rows = reader.Files(machine_id, parent_generation_id);
  // The Reader's own key copies are wiped before the result is looked at, so the error return
  // leaves none behind either.
  Wipe(reader.ObjectKey);
  Wipe(reader.MetadataKey);
  if (!rows) return std::unexpected(rows.error());
  ParentFileIndex index;
  for (FileEntry& row : *rows) {
    if (row.VersionType != kVersionPartitionImage) continue;
    // The path is copied first because the row, its Path included, is moved in the same call.
    std::string path = row.Path;
    index.emplace(std::move(path), std::move(row));
  }
  return std::optional<ParentFileIndex>(std::move(index));
}

}  // namespace kv::repository
