#include "internal/repository/disk_layout_record.h"

#include <string_view>

namespace kv::repository {
namespace {

// Reads the array under `key` item by item with `read`; null reads as empty.
template <class T>
Result<> ReadList(const JsonValue& object, std::string_view key, std::vector<T>& out,
                  Result<> (*read)(const JsonValue&, T&)) {
  const JsonValue* v = object.Find(key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return Error(std::string(key) + ": not an array");
  std::vector<T> items;
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    T item;
    const JsonValue& j = v->items()[i];
    if (!j.is_null()) {
      auto r = read(j, item);
      if (!r) return r.error().Wrap(std::string(key) + "[" + std::to_string(i) + "]");
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Result<> PartitionFromJson(const JsonValue& j, PartitionLayoutRecord& p) {
  if (!j.is_object()) return Error("not an object");
  KV_TRY(ReadField(j, "partition_number", p.PartitionNumber));
  KV_TRY(ReadField(j, "offset", p.Offset));
  KV_TRY(ReadField(j, "size", p.Size));
  KV_TRY(ReadField(j, "type_guid", p.TypeGUID));
  KV_TRY(ReadField(j, "mbr_type", p.MBRType));
  KV_TRY(ReadField(j, "role", p.Role));
  KV_TRY(ReadField(j, "label", p.Label));
  KV_TRY(ReadField(j, "drive_letter", p.DriveLetter));
  KV_TRY(ReadField(j, "filesystem", p.Filesystem));
  KV_TRY(ReadField(j, "gpt_type", p.GptType));
  KV_TRY(ReadField(j, "image_path", p.ImagePath));
  return {};
}

Result<> DiskFromJson(const JsonValue& j, DiskLayoutRecord& d) {
  if (!j.is_object()) return Error("not an object");
  KV_TRY(ReadField(j, "number", d.Number));
  KV_TRY(ReadField(j, "size", d.Size));
  KV_TRY(ReadField(j, "bytes_per_sector", d.BytesPerSector));
  KV_TRY(ReadField(j, "partition_style", d.PartitionStyle));
  KV_TRY(ReadField(j, "bus_type", d.BusType));
  KV_TRY(ReadField(j, "vendor", d.Vendor));
  KV_TRY(ReadField(j, "product", d.Product));
  KV_TRY(ReadField(j, "serial", d.Serial));
  KV_TRY(ReadField(j, "disk_guid", d.DiskGUID));
  return ReadList(j, "partitions", d.Partitions, &PartitionFromJson);
}

}  // namespace

OrderedJson ToJson(const PartitionLayoutRecord& p) {
  OrderedJson j = OrderedJson::object();
  j["partition_number"] = p.PartitionNumber;
  j["offset"] = p.Offset;
  j["size"] = p.Size;
  if (!p.TypeGUID.empty()) j["type_guid"] = p.TypeGUID;
  if (p.MBRType != 0) j["mbr_type"] = p.MBRType;
  j["role"] = p.Role;
  if (!p.Label.empty()) j["label"] = p.Label;
  if (!p.DriveLetter.empty()) j["drive_letter"] = p.DriveLetter;
  if (!p.Filesystem.empty()) j["filesystem"] = p.Filesystem;
  if (!p.GptType.empty()) j["gpt_type"] = p.GptType;
  if (!p.ImagePath.empty()) j["image_path"] = p.ImagePath;
  return j;
}

OrderedJson ToJson(const DiskLayoutRecord& d) {
  OrderedJson j = OrderedJson::object();
  j["number"] = d.Number;
  j["size"] = d.Size;
  j["bytes_per_sector"] = d.BytesPerSector;
  j["partition_style"] = d.PartitionStyle;
  if (!d.BusType.empty()) j["bus_type"] = d.BusType;
  if (!d.Vendor.empty()) j["vendor"] = d.Vendor;
  if (!d.Product.empty()) j["product"] = d.Product;
  if (!d.Serial.empty()) j["serial"] = d.Serial;
  if (!d.DiskGUID.empty()) j["disk_guid"] = d.DiskGUID;
  if (d.Partitions.empty()) {
    j["partitions"] = nullptr;
  } else {
    OrderedJson parts = OrderedJson::array();
    for (const PartitionLayoutRecord& p : d.Partitions) parts.push_back(ToJson(p));
    j["partitions"] = std::move(parts);
  }
  return j;
}

OrderedJson ToJson(const DiskLayoutMetadata& layout) {
  OrderedJson j = OrderedJson::object();
  j["version"] = layout.Version;
  if (layout.Disks.empty()) {
    j["disks"] = nullptr;
  } else {
    OrderedJson disks = OrderedJson::array();
    for (const DiskLayoutRecord& d : layout.Disks) disks.push_back(ToJson(d));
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
  return ReadList(json, "disks", layout.Disks, &DiskFromJson);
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
  for (const disklayout::Disk& d : disks) {
    DiskLayoutRecord r;
    r.Number = d.Number;
    r.Size = d.Size;
    r.BytesPerSector = d.BytesPerSector;
    r.PartitionStyle = d.PartitionStyle;
    r.BusType = d.BusType;
    r.Vendor = d.Vendor;
    r.Product = d.Product;
    r.Serial = d.Serial;
    r.DiskGUID = d.DiskGUID;
    for (const disklayout::Partition& p : d.Partitions) {
      PartitionLayoutRecord pr;
      pr.PartitionNumber = p.PartitionNumber;
      pr.Offset = p.Offset;
      pr.Size = p.Size;
      pr.TypeGUID = p.TypeGUID;
      pr.MBRType = p.MBRType;
      pr.Role = p.Role;
      pr.Label = p.Label;
      pr.DriveLetter = p.DriveLetter;
      pr.Filesystem = p.Filesystem;
      pr.GptType = p.GptType;
      r.Partitions.push_back(std::move(pr));
    }
    layout.Disks.push_back(std::move(r));
  }
  return layout;
}

}  // namespace kv::repository
