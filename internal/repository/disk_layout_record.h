#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/disklayout/disklayout.h"
#include "internal/mbr/mbr.h"

// The manifest's records for a later disaster recovery of the PC: the layout of its
// physical disks ("disk_layout") and the disaster-recovery block
// ("disaster_recovery") that names the system root, the disk that holds it and how
// that disk can be restored.
namespace kv::repository {

// Layouts of the disaster-recovery block.
inline constexpr char kLayoutExactGPT[] = "exact-gpt";
inline constexpr char kLayoutExactMBR[] = "exact-mbr";
inline constexpr char kLayoutUnsupportedMBR[] = "unsupported-mbr";

// One partition of a disk-layout record.
struct PartitionLayoutRecord {
  int PartitionNumber = 0;
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  std::string TypeGUID;
  std::uint32_t MBRType = 0;
  std::string Role;
  std::string Label;
  std::string DriveLetter;
  std::string Filesystem;
  std::string GptType;
  // The image path when the run imaged this partition, else empty.
  std::string ImagePath;

  bool operator==(const PartitionLayoutRecord&) const = default;
};

// One physical disk of the layout.
struct DiskLayoutRecord {
  int Number = 0;
  std::uint64_t Size = 0;
  std::uint32_t BytesPerSector = 0;
  std::string PartitionStyle;
  std::string BusType;
  std::string Vendor;
  std::string Product;
  std::string Serial;
  std::string DiskGUID;
  std::vector<PartitionLayoutRecord> Partitions;

  bool operator==(const DiskLayoutRecord&) const = default;
};

// The "disk_layout" block.
struct DiskLayoutMetadata {
  int Version = 1;
  // One per physical disk, in enumeration order.
  std::vector<DiskLayoutRecord> Disks;

  bool operator==(const DiskLayoutMetadata&) const = default;
};

// The "disaster_recovery" block.
struct DisasterRecoveryMetadata {
  // "bios" when the system disk uses MBR, else empty.
  std::string Firmware;
  // "mbr" when the system disk uses MBR, else empty.
  std::string PartitionStyle;
  // The captured boot records when the layout is exact-mbr.
  std::optional<mbr::Metadata> MBR;
  int Version = 1;
  // The system root, such as C:\.
  std::string SystemRoot;
  // kLayoutExactGPT, kLayoutExactMBR or kLayoutUnsupportedMBR.
  std::string Layout;
  // The disk that holds the system partition; 0 also when it was not found.
  int TargetDisk = 0;

  bool operator==(const DisasterRecoveryMetadata&) const = default;
};

// The JSON forms, keys in this order:
//   disk layout: "version", "disks";
//   disk: "number", "size", "bytes_per_sector", "partition_style", "bus_type",
//     "vendor", "product", "serial", "disk_guid" (the last five left out when
//     empty), "partitions" (always written; null when there are none);
//   partition: "partition_number", "offset", "size", "type_guid", "mbr_type", "role",
//     "label", "drive_letter", "filesystem", "gpt_type", "image_path" (all but the
//     numbers and "role" left out when empty or 0);
//   disaster recovery: "firmware", "partition_style", "mbr" (each left out when
//     empty or absent), "version", "system_root", "layout", "target_disk" (left
//     out when 0).
OrderedJson ToJson(const DiskLayoutMetadata& layout);
OrderedJson ToJson(const DiskLayoutRecord& disk);
OrderedJson ToJson(const PartitionLayoutRecord& partition);
OrderedJson ToJson(const DisasterRecoveryMetadata& block);

// Lenient reading of the JSON forms over the given record: keys match without
// regard to case, unknown keys are ignored, absent keys keep the current value. A
// value of the wrong kind or a number that does not fit fails with "KEY: cause".
Result<> FromJson(const JsonValue& json, DiskLayoutMetadata& layout);
Result<> FromJson(const JsonValue& json, DisasterRecoveryMetadata& block);

// The disk layout of `disks`: version 1 and one record per disk and partition in
// order, copied from the model, with no image paths. None for an empty list.
std::optional<DiskLayoutMetadata> disksToLayoutMetadata(const std::vector<disklayout::Disk>& disks);

}  // namespace kv::repository
