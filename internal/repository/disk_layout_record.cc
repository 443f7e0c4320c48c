#include "internal/repository/disk_layout_record.h"

namespace kv::repository {

OrderedJson ToJson(const DiskLayoutMetadata& layout) {
  OrderedJson j = OrderedJson::object();
  j["version"] = layout.Version;
  if (layout.Disks.empty()) {
    j["disks"] = nullptr;
  } else {
    OrderedJson disks = OrderedJson::array();
    for (const DiskLayoutRecord& d : layout.Disks) {
      disks.push_back(disklayout::ToJson(d, disklayout::JsonForm::kStored));
    }
    j["disks"] = std::move(disks);
  }
  return j;
}

OrderedJson ToJson(const DisasterRecoveryMetadata& b) {
  OrderedJson j = OrderedJson::object();
  if (!b.Firmware.empty()) j["firmware"] = b.Firmware;
  if (!b.PartitionStyle.empty()) j["partition_style"] = b.PartitionStyle;
  if (b.MBR) j["mbr"] = mbr::ToJson(*b.MBR);
  j["version"] = b.Version;
  j["system_root"] = b.SystemRoot;
  j["layout"] = b.Layout;
  if (b.TargetDisk != 0) j["target_disk"] = b.TargetDisk;
  return j;
}

Result<> FromJson(const JsonValue& json, DiskLayoutMetadata& layout) {
  if (!json.is_object()) return Error("disk layout: not an object");
  KV_TRY(ReadField(json, "version", layout.Version));
  return disklayout::ReadDisksField(json, "disks", layout.Disks);
}

Result<> FromJson(const JsonValue& json, DisasterRecoveryMetadata& b) {
  if (!json.is_object()) return Error("disaster recovery: not an object");
  KV_TRY(ReadField(json, "firmware", b.Firmware));
  KV_TRY(ReadField(json, "partition_style", b.PartitionStyle));
  if (const JsonValue* m = json.Find("mbr"); m != nullptr && !m->is_null()) {
    mbr::Metadata records = b.MBR.value_or(mbr::Metadata{});
    auto r = mbr::FromJson(*m, records);
    if (!r) return r.error().Wrap("mbr");
    b.MBR = std::move(records);
  }
  KV_TRY(ReadField(json, "version", b.Version));
  KV_TRY(ReadField(json, "system_root", b.SystemRoot));
  KV_TRY(ReadField(json, "layout", b.Layout));
  KV_TRY(ReadField(json, "target_disk", b.TargetDisk));
  return {};
}

std::optional<DiskLayoutMetadata> disksToLayoutMetadata(
    const std::vector<disklayout::Disk>& disks) {
  if (disks.empty()) return std::nullopt;
  DiskLayoutMetadata layout;
  layout.Version = 1;
  layout.Disks = disks;
  for (DiskLayoutRecord& d : layout.Disks) {
    for (PartitionLayoutRecord& p : d.Partitions) p.ImagePath.clear();
  }
  return layout;
}

}  // namespace kv::repository
