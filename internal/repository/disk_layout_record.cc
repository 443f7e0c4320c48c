/*
 * Maps the two manifest blocks to and from JSON through one member table each. The same table
 * drives Encode and Decode, so a key changed there changes writing and reading together, and the
 * order of the members is the order of the written keys. The layout block itself is built from an
 * enumerated disk list.
 */
#include "internal/repository/disk_layout_record.h"

#include "internal/base/json_record.h"

namespace kv::repository {
namespace {

constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};

// The record is built on the first call and shared by later ones, so the returned reference stays
// valid between calls.
const json::Record<DiskLayoutMetadata>& LayoutRecord() {
  using json::Member;
  static const json::Codec<DiskLayoutRecord> disk{
      [](const DiskLayoutRecord& d) {
        return disklayout::ToJson(d, disklayout::JsonForm::kStored);
      },
      [](const JsonValue& v, DiskLayoutRecord& d) { return disklayout::FromJson(v, d); }};
  // An empty disk list is written as null, and a null read back clears the list, so an empty
  // layout survives a round trip.
  static const json::Record<DiskLayoutMetadata> record(
      {
          Member("version", &DiskLayoutMetadata::Version),
          Member("disks", &DiskLayoutMetadata::Disks, disk,
                 {.write = json::Write::kNullWhenEmpty, .null = json::Null::kClear}),
      },
      {.not_object = "disk layout: not an object", .null_items_keep = true});
  return record;
}

const json::Record<DisasterRecoveryMetadata>& DisasterRecoveryRecord() {
  using json::Member;
  using D = DisasterRecoveryMetadata;
  // Members without options are written even when empty. A target_disk of 0 is left out, so it
  // reads back as 0 only into a record that still holds the default.
  static const json::Record<D> record(
      {
          Member("firmware", &D::Firmware, kOmitEmpty),
          Member("partition_style", &D::PartitionStyle, kOmitEmpty),
          Member("mbr", &D::MBR, json::ViaToJson<mbr::Metadata>(),
                 {.write = json::Write::kOmitAbsent}),
          Member("version", &D::Version),
          Member("system_root", &D::SystemRoot),
          Member("layout", &D::Layout),
          Member("target_disk", &D::TargetDisk, kOmitEmpty),
      },
      {.not_object = "disaster recovery: not an object",
       .member_not_object = "boot records: not an object"});
  return record;
}

}  // namespace

OrderedJson ToJson(const DiskLayoutMetadata& layout) { return LayoutRecord().Encode(layout); }
OrderedJson ToJson(const DisasterRecoveryMetadata& block) {
  return DisasterRecoveryRecord().Encode(block);
}

Result<> FromJson(const JsonValue& json, DiskLayoutMetadata& layout) {
  return LayoutRecord().Decode(json, layout);
}
Result<> FromJson(const JsonValue& json, DisasterRecoveryMetadata& block) {
  return DisasterRecoveryRecord().Decode(json, block);
}

std::optional<DiskLayoutMetadata> disksToLayoutMetadata(
    const std::vector<disklayout::Disk>& disks) {
  if (disks.empty()) return std::nullopt;
  DiskLayoutMetadata layout;
  layout.Version = 1;
  layout.Disks = disks;
  // An image path belongs to a run that imaged the partition, so those that came with the model
  // are cleared. Only the copy changes, not `disks`.
  for (DiskLayoutRecord& d : layout.Disks) {
    for (PartitionLayoutRecord& p : d.Partitions) p.ImagePath.clear();
  }
  return layout;
}

}  // namespace kv::repository
