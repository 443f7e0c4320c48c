/*
 * Turns chunks and file entries into JSON through one static field table per type, built on first
 * use. The entry table takes in the chunk table to encode its nested list.
 */
#include "internal/repository/catalog_rows.h"

#include "internal/base/json_record.h"

namespace kv::repository {
namespace {

using json::Member;

// Applied where absence means the zero value: a chunk at offset 0 has no "offset" key, one at
// 4194304 has.
constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};

const json::Record<ChunkRef>& ChunkRecord() {
  static const json::Record<ChunkRef> record({
      Member("ordinal", &ChunkRef::Ordinal),
      Member("object_id", &ChunkRef::ObjectID),
      Member("logical_size", &ChunkRef::LogicalSize),
      Member("offset", &ChunkRef::Offset, kOmitEmpty),
  });
  return record;
}

// Fields without kOmitEmpty are written even when zero, so an empty file still shows its size.
const json::Record<FileEntry>& EntryRecord() {
  static const json::Record<FileEntry> record({
      Member("path", &FileEntry::Path),
      Member("size", &FileEntry::Size),
      Member("mode", &FileEntry::Mode),
      Member("modified_at", &FileEntry::ModifiedAt),
      Member("attributes", &FileEntry::Attributes, kOmitEmpty),
      Member("version_type", &FileEntry::VersionType),
      Member("object_id", &FileEntry::ObjectID, kOmitEmpty),
      Member("chunks", &FileEntry::Chunks, ChunkRecord(), kOmitEmpty),
  });
  return record;
}

}  // namespace

OrderedJson ToJson(const ChunkRef& chunk) { return ChunkRecord().Encode(chunk); }
OrderedJson ToJson(const FileEntry& entry) { return EntryRecord().Encode(entry); }

}  // namespace kv::repository
