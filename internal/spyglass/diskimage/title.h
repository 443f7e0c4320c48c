#pragma once

// Readable descriptions of a generation's partition images.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/repository/catalog_rows.h"
#include "internal/base/error.h"
#include "internal/repository/disk_layout_record.h"
#include "internal/repository/reader.h"

namespace kv::spyglass::diskimage {

// One element of the image list.
struct partitionInfo {
  std::string path;
  std::string title;
  std::int64_t disk = 0;
  std::int64_t partition = 0;
  std::string filesystem;
  std::string drive_letter;
  std::int64_t size = 0;
  std::string volume_label;

  bool operator==(const partitionInfo&) const = default;
};

// Keys "path", "title", "disk", "partition", "filesystem", "drive_letter",
// "size", "volume_label" in that order; the file system, drive letter and label
// are left out when empty.
OrderedJson ToJson(const partitionInfo& info);
// {"images": [...]}.
OrderedJson ImagesJson(const std::vector<partitionInfo>& images);

struct PartitionNumbers {
  std::int64_t disk = 0;
  std::int64_t partition = 0;
};

// GET /api/images after the machine was admitted: the generation's
// "partition_image" rows in path order, each described with the disk layout of
// the generation's manifest (none when the manifest cannot be read). The error
// of listing the rows is returned (the route answers 404 with its text).
Result<std::vector<partitionInfo>> imageList(const repository::Reader& reader,
                                             const std::string& machine,
                                             const std::string& generation);

// The disk and partition numbers of an image path "@partition/d<disk>/p<partition>"
// (letter case ignored, blanks trimmed, "\" read as "/"); nullopt otherwise.
std::optional<PartitionNumbers> parsePartitionPath(const std::string& path);

// The image row described with the manifest's disk layout when there is one:
// the last partition record that names the row's path, or that has no image
// path and the same disk and partition numbers, supplies numbers, file system,
// drive letter, size (when not 0) and label.
partitionInfo describePartition(const std::optional<repository::DiskLayoutMetadata>& layout,
                                const repository::FileEntry& row);

// "ディスク<disk>  パーティション<partition>" followed, when present, by the upper-cased
// file system, the drive letter, the size and the label in "[...]", all joined
// by two blanks.
std::string formatPartitionTitle(std::int64_t disk, std::int64_t partition,
                                 const std::string& filesystem, const std::string& drive_letter,
                                 std::int64_t size, const std::string& label);

// "<n> bytes" below 1 KiB, else one decimal and "KB", "MB", "GB" or "TB"
// (sizes of 1024 TB and more stay in TB). A negative size counts as 0.
std::string formatByteSize(std::int64_t bytes);

}  // namespace kv::spyglass::diskimage
