/*
 * Reads the start of a file's content from the object store, up to a byte limit. The catalog entry
 * decides how: a directory is refused, a single object is fetched and cut, and other types are
 * joined from their chunks in list order. A failed lookup or fetch ends the read with its error,
 * so partial content is not returned.
 */
#include "internal/repository/file_read.h"

#include <algorithm>
#include <cstddef>

#include "internal/objectstore/id.h"
#include "internal/repository/reader.h"

namespace kv::repository {

Result<FileContent> Reader::ReadFile(bool verify, const std::string& machine_id,
                                     const std::string& generation_id, const std::string& path,
                                     std::int64_t limit) const {
  KV_ASSIGN_OR_RETURN(FileEntry entry, fileEntry(machine_id, generation_id, path));
  if (entry.VersionType == kVersionMetadataOnly) return Error(ErrCannotReadDirectory);
  // A limit of zero or less means the size the entry states. A negative size counts as 0, so the
  // cast below cannot wrap.
  if (limit <= 0) limit = std::max<std::int64_t>(entry.Size, 0);
  const std::size_t cap = static_cast<std::size_t>(limit);
  const objectstore::Store store = ObjectStoreForVerification();

  FileContent out;
  // Set when an object held bytes past the limit.
  bool dropped = false;
  if (entry.VersionType == kVersionSingleObject) {
    KV_ASSIGN_OR_RETURN(objectstore::ObjectID id, objectstore::ParseID(entry.ObjectID));
    KV_ASSIGN_OR_RETURN(out.Data, store.Get(id, verify));
    if (out.Data.size() > cap) {
      out.Data.resize(cap);
      dropped = true;
    }
  } else {
    for (const ChunkRef& chunk : entry.Chunks) {
      KV_ASSIGN_OR_RETURN(objectstore::ObjectID id, objectstore::ParseID(chunk.ObjectID));
      KV_ASSIGN_OR_RETURN(Bytes content, store.Get(id, verify));
      // The sign is checked first because a negative size cast to unsigned would become a huge
      // number.
      if (chunk.LogicalSize < 0 ||
          content.size() != static_cast<std::uint64_t>(chunk.LogicalSize)) {
        return Error(ErrChunkLogicalSizeMismatch);
      }
      // Data never grows past cap, so this cannot underflow. With chunks of 5 bytes and a limit of
      // 7, the rounds take 5 and then 2, and the loop stops.
      const std::size_t room = cap - out.Data.size();
      const std::size_t take = std::min(room, content.size());
      if (take < content.size()) dropped = true;
      out.Data.insert(out.Data.end(), content.begin(),
                      content.begin() + static_cast<std::ptrdiff_t>(take));
      if (out.Data.size() >= cap) break;
    }
  }
  // Both parts are needed. The stated size reveals chunks that were not fetched; `dropped` reveals
  // content longer than stated, such as an object of 10 bytes under a size of 3 read with limit 5.
  out.Truncated = limit < entry.Size || dropped;
  return out;
}

}  // namespace kv::repository
