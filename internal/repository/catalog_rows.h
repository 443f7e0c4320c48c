#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace kv::repository {

// How a catalog entry's content is stored (files.version_type). This system writes
// only kVersionPartitionImage; the others come from catalogs of earlier versions.
inline constexpr std::string_view kVersionPartitionImage = "partition_image";
inline constexpr std::string_view kVersionChunkList = "chunk_list";
inline constexpr std::string_view kVersionSingleObject = "single_object";
inline constexpr std::string_view kVersionMetadataOnly = "metadata_only";

// Bit 31 of FileEntry::Mode marks a folder.
inline constexpr std::uint32_t kModeDir = std::uint32_t{1} << 31;

// Windows file attribute bits that the catalog looks at.
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeSystem = 0x4;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;

// The catalog path prefix of partition images ("@partition/d<disk>/p<partition>").
inline constexpr std::string_view kPartitionPathRoot = "@partition";

// One chunk of a catalog entry: a row of table chunks.
struct ChunkRef {
  // Position of the chunk in its entry; partition images may have gaps (holes).
  std::int64_t Ordinal = 0;
  // The object holding the chunk, 64 lower-case hex digits.
  std::string ObjectID;
  // Bytes of content the object holds.
  std::int64_t LogicalSize = 0;
  // Byte position of the chunk's content within the entry (column byte_offset).
  std::uint64_t Offset = 0;

  bool operator==(const ChunkRef&) const = default;
};

// One catalog entry: a row of table files with its chunks in ordinal order.
struct FileEntry {
  // Catalog path; "@partition/d%d/p%d" for a partition image.
  std::string Path;
  std::int64_t Size = 0;
  // Permission and type bits; kModeDir marks a folder. 0 for partition images.
  std::uint32_t Mode = 0;
  // Modification time; for a partition image the time its row was made (UTC).
  Time ModifiedAt;
  // Windows file attribute bits; 0 for partition images.
  std::uint32_t Attributes = 0;
  // One of the kVersion* texts.
  std::string VersionType;
  // For "single_object" the one object's ID; empty otherwise (stored as NULL).
  std::string ObjectID;
  std::vector<ChunkRef> Chunks;

  bool operator==(const FileEntry&) const = default;
};

// The JSON forms of the records: keys path, size, mode, modified_at (RFC 3339 with
// nanoseconds), attributes (left out when 0), version_type, object_id (left out
// when empty) and chunks (left out when empty); a chunk has ordinal, object_id,
// logical_size and offset (left out when 0).
OrderedJson ToJson(const ChunkRef& chunk);
OrderedJson ToJson(const FileEntry& entry);

}  // namespace kv::repository
