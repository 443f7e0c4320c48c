#include <array>
#include <string>
#include <string_view>

#include "internal/base/unicode.h"
#include "internal/disklayout/disklayout.h"
#include "internal/disklayout/disklayout_internal.h"
#include "internal/mbr/mbr.h"

namespace kv::disklayout {
namespace {

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

// The published GPT partition types that decide a role by themselves. Microsoft
// Basic Data is refined by the file system and drive letter.
constexpr char kBasicDataGUID[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
struct TypeRole {
  const char* guid;
  const char* role;
};
constexpr std::array<TypeRole, 7> kRoleTable = {{
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", kRoleEFI},       // EFI System Partition
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", kRoleMSR},       // Microsoft Reserved
    {kBasicDataGUID, kRoleWindows},                           // Microsoft Basic Data
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", kRoleRecovery},  // Windows Recovery Environment
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", kRoleLinux},     // Linux filesystem data
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", kRoleSwap},      // Linux swap
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", kRoleLVM},       // Linux LVM
}};

bool WindowsFileSystem(std::string_view upper_fs) {
  return upper_fs == "NTFS" || upper_fs == "FAT32" || upper_fs == "EXFAT" || upper_fs == "REFS";
}

// Reads the array under `key` item by item with `read`, each item starting as
// `fresh`; null reads as empty, a missing key leaves `out` as it is.
template <class T>
Result<> ReadList(const JsonValue& object, std::string_view key, std::vector<T>& out,
                  const T& fresh, Result<> (*read)(const JsonValue&, T&)) {
  const JsonValue* v = object.Find(key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return Error(std::string(key) + ": not an array");
  std::vector<T> items;
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    T item = fresh;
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

Result<> PartitionFromJson(const JsonValue& j, Partition& p) {
  if (!j.is_object()) return Error("not an object");
  KV_TRY(ReadField(j, "disk_number", p.DiskNumber));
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

Result<> DiskFromJson(const JsonValue& j, Disk& d) {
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
  Partition fresh;
  fresh.DiskNumber = d.Number;
  return ReadList(j, "partitions", d.Partitions, fresh, &PartitionFromJson);
}

}  // namespace

namespace internal {

std::string NormalizeGUID(std::string_view guid) {
  std::string_view g = Trim(guid);
  if (!g.empty() && g.front() == '{') g.remove_prefix(1);
  if (!g.empty() && g.back() == '}') g.remove_suffix(1);
  return AsciiUpper(g);
}

std::string ClassifyPartition(std::string_view style, std::string_view type_guid,
                              std::string_view gpt_name, std::string_view file_system,
                              std::uint32_t mbr_type, std::string_view drive_letter) {
  const std::string fs = AsciiUpper(Trim(file_system));
  const std::string guid = NormalizeGUID(type_guid);
  for (const TypeRole& entry : kRoleTable) {
    if (guid != entry.guid) continue;
    if (guid != kBasicDataGUID) return entry.role;
    if (WindowsFileSystem(fs) || !drive_letter.empty()) return kRoleWindows;
    if (fs.empty() || fs == "UNKNOWN") return kRoleOther;
    return kRoleWindows;
  }
  if (EqualFoldAscii(style, "gpt")) {
    const std::string name = AsciiLower(Trim(gpt_name));
    if (name.find("linux") != std::string::npos) return kRoleLinux;
    if (name.find("swap") != std::string::npos) return kRoleSwap;
    if (name.find("lvm") != std::string::npos) return kRoleLVM;
  } else if (EqualFoldAscii(style, "mbr") || EqualFoldAscii(style, "raw")) {
    switch (mbr_type) {
      case 0x07:
      case 0x0B:
      case 0x0C:
      case 0x0E:
        if (!drive_letter.empty()) return kRoleWindows;
        break;
      case 0x82:
        return kRoleSwap;
      case 0x83:
        return kRoleLinux;
      case 0x8E:
        return kRoleLVM;
      default:
        break;
    }
  }
  if (WindowsFileSystem(fs) || !drive_letter.empty()) return kRoleWindows;
  return kRoleOther;
}

}  // namespace internal

std::string Partition::ImageKey() const {
  return "@partition/d" + std::to_string(DiskNumber) + "/p" + std::to_string(PartitionNumber);
}

bool Partition::IsNonWindows() const {
  return Role == kRoleLinux || Role == kRoleSwap || Role == kRoleLVM || Role == kRoleOther;
}

OrderedJson ToJson(const Partition& p, JsonForm form) {
  OrderedJson j = OrderedJson::object();
  if (form == JsonForm::kModel) j["disk_number"] = p.DiskNumber;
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

OrderedJson ToJson(const Disk& d, JsonForm form) {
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
    for (const Partition& p : d.Partitions) parts.push_back(ToJson(p, form));
    j["partitions"] = std::move(parts);
  }
  return j;
}

Result<> ReadDisksField(const JsonValue& object, std::string_view key, std::vector<Disk>& out) {
  return ReadList(object, key, out, Disk{}, &DiskFromJson);
}

std::optional<Partition> PartitionByDriveLetter(const std::vector<Disk>& disks,
                                                const std::string& letter) {
  const std::string want = AsciiUpper(Trim(letter));
  if (want.empty()) return std::nullopt;
  for (const Disk& d : disks) {
    for (const Partition& p : d.Partitions) {
      if (AsciiUpper(Trim(p.DriveLetter)) == want) return p;
    }
  }
  return std::nullopt;
}

std::vector<Partition> NonWindowsOnDisks(const std::vector<Disk>& disks,
                                         const std::set<int>& disk_numbers) {
  std::vector<Partition> out;
  for (const Disk& d : disks) {
    if (!disk_numbers.contains(d.Number)) continue;
    const bool mbr = d.PartitionStyle == "mbr";
    for (const Partition& p : d.Partitions) {
      if (!p.IsNonWindows() || p.Size == 0) continue;
      if (mbr && p.MBRType <= 0xFF && mbr::Extended(static_cast<std::uint8_t>(p.MBRType))) {
        continue;
      }
      out.push_back(p);
    }
  }
  return out;
}

bool HasNonWindowsPartitions(const std::vector<Disk>& disks) {
  for (const Disk& d : disks) {
    for (const Partition& p : d.Partitions) {
      if (p.IsNonWindows()) return true;
    }
  }
  return false;
}

}  // namespace kv::disklayout
