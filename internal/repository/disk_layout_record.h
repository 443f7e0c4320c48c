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

// A physical disk of the layout and one of its partitions: the model's records,
// written in their stored JSON form (disklayout::JsonForm::kStored). A partition's
// ImagePath is set when the run imaged it.
using DiskLayoutRecord = disklayout::Disk;
using PartitionLayoutRecord = disklayout::Partition;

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
//   disk layout: "version", "disks" (null when there are none), each disk and its
//     partitions in the stored form of disklayout::ToJson;
//   disaster recovery: "firmware", "partition_style", "mbr" (each left out when
//     empty or absent), "version", "system_root", "layout", "target_disk" (left
//     out when 0).
OrderedJson ToJson(const DiskLayoutMetadata& layout);
OrderedJson ToJson(const DisasterRecoveryMetadata& block);

// Lenient reading of the JSON forms over the given record: keys match without
// regard to case, unknown keys are ignored, absent keys keep the current value. A
// value of the wrong kind or a number that does not fit fails with "KEY: cause".
Result<> FromJson(const JsonValue& json, DiskLayoutMetadata& layout);
Result<> FromJson(const JsonValue& json, DisasterRecoveryMetadata& block);

// The disk layout of `disks`: version 1 and the disks with their partitions in
// order, copied from the model, with no image paths. None for an empty list.
std::optional<DiskLayoutMetadata> disksToLayoutMetadata(const std::vector<disklayout::Disk>& disks);

}  // namespace kv::repository
