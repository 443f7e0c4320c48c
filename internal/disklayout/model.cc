/*
 * Derives a partition's role from its type GUID, GPT name, MBR type, file system and drive letter,
 * converts disks to and from JSON, and answers lookups over a list of disks. Classification tries
 * its sources in a fixed order and the first rule that matches wins; the lookups for non-Windows
 * partitions later test the resulting role string. Both JSON forms share one record description
 * per type. The stored form has no disk number in its partitions, so decoding restores it from the
 * disk that holds them.
 */
#include <array>
#include <string>
#include <string_view>

#include "internal/base/json_record.h"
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
// The guid has to be upper case and without braces, because it is compared with the output of
// NormalizeGUID.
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

// Expects an upper-case name. Plain FAT is not in the list, so on most paths it needs a drive
// letter to count as Windows.
bool WindowsFileSystem(std::string_view upper_fs) {
  return upper_fs == "NTFS" || upper_fs == "FAT32" || upper_fs == "EXFAT" || upper_fs == "REFS";
}

// For a numeric member such as mbr_type, empty means 0, so GPT partitions are written without it.
constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};

// The stored forms; the model's partition adds "disk_number" in front.
const json::Record<Partition>& PartitionRecord() {
  using json::Member;
  // Built on the first call and shared afterwards. The order of the members is the order of the
  // keys in the output.
  static const json::Record<Partition> record({
      Member("partition_number", &Partition::PartitionNumber),
      Member("offset", &Partition::Offset),
      Member("size", &Partition::Size),
      Member("type_guid", &Partition::TypeGUID, kOmitEmpty),
      Member("mbr_type", &Partition::MBRType, kOmitEmpty),
      Member("role", &Partition::Role),
      Member("label", &Partition::Label, kOmitEmpty),
      Member("drive_letter", &Partition::DriveLetter, kOmitEmpty),
      Member("filesystem", &Partition::Filesystem, kOmitEmpty),
      Member("gpt_type", &Partition::GptType, kOmitEmpty),
      Member("image_path", &Partition::ImagePath, kOmitEmpty),
  });
  return record;
}

// A disk without partitions is written with "partitions": null instead of an empty array.
const json::Record<Disk>& DiskRecord() {
  using json::Member;
  static const json::Record<Disk> record(
      {
          Member("number", &Disk::Number),
          Member("size", &Disk::Size),
          Member("bytes_per_sector", &Disk::BytesPerSector),
          Member("partition_style", &Disk::PartitionStyle),
          Member("bus_type", &Disk::BusType, kOmitEmpty),
          Member("vendor", &Disk::Vendor, kOmitEmpty),
          Member("product", &Disk::Product, kOmitEmpty),
          Member("serial", &Disk::Serial, kOmitEmpty),
          Member("disk_guid", &Disk::DiskGUID, kOmitEmpty),
          Member("partitions", &Disk::Partitions, PartitionRecord(),
                 {.write = json::Write::kNullWhenEmpty, .null = json::Null::kClear}),
      },
      {.null_items_keep = true});
  return record;
}
}  // namespace

namespace internal {

// Blanks go first, because a brace is looked for only at the very ends. Each brace is removed on
// its own, so "{abc" becomes "ABC".
std::string NormalizeGUID(std::string_view guid) {
  std::string_view g = Trim(guid);
  if (!g.empty() && g.front() == '{') g.remove_prefix(1);
  if (!g.empty() && g.back() == '}') g.remove_suffix(1);
  return AsciiUpper(g);
}

// The GUID table comes first, then the GPT name or the MBR type depending on the style, then file
// system and drive letter. A style other than gpt, mbr or raw skips the middle step.
std::string ClassifyPartition(std::string_view style, std::string_view type_guid,
                              std::string_view gpt_name, std::string_view file_system,
                              std::uint32_t mbr_type, std::string_view drive_letter) {
  const std::string fs = AsciiUpper(Trim(file_system));
  const std::string guid = NormalizeGUID(type_guid);
  for (const TypeRole& entry : kRoleTable) {
    if (guid != entry.guid) continue;
    // Only basic data looks any further: a recovery partition with NTFS and a drive letter stays
    // recovery.
    if (guid != kBasicDataGUID) return entry.role;
    if (WindowsFileSystem(fs) || !drive_letter.empty()) return kRoleWindows;
    // Returning here also keeps the GPT name out of the decision, so basic data named "linux"
    // without file system or letter is other. A file system outside the Windows list, such as FAT,
    // still gives windows below.
    if (fs.empty() || fs == "UNKNOWN") return kRoleOther;
    return kRoleWindows;
  }
  if (EqualFoldAscii(style, "gpt")) {
    // The order of the searches decides names that hold several words: "Linux LVM volume" is
    // linux, not lvm.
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
        // Without a letter the type alone is not enough, and the file system test at the end
        // decides: NTFS gives windows, no file system gives other.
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
  // Reached by unlisted GUIDs and by MBR types without a role of their own; type 0x27 with NTFS
  // becomes windows here.
  if (WindowsFileSystem(fs) || !drive_letter.empty()) return kRoleWindows;
  return kRoleOther;
}

}  // namespace internal

std::string Partition::ImageKey() const {
  return "@partition/d" + std::to_string(DiskNumber) + "/p" + std::to_string(PartitionNumber);
}

// The role other counts as non-Windows, so a partition that could not be identified is included.
// The roles efi, msr and recovery are not.
bool Partition::IsNonWindows() const {
  return Role == kRoleLinux || Role == kRoleSwap || Role == kRoleLVM || Role == kRoleOther;
}

OrderedJson ToJson(const Partition& p, JsonForm form) {
  if (form == JsonForm::kStored) return PartitionRecord().Encode(p);
  OrderedJson j = OrderedJson::object();
  // Inserted before the update so that it becomes the first key of the ordered object.
  j["disk_number"] = p.DiskNumber;
  j.update(PartitionRecord().Encode(p));
  return j;
}

OrderedJson ToJson(const Disk& d, JsonForm form) {
  OrderedJson j = DiskRecord().Encode(d);
  // The record has already written the partitions in stored form; the array is replaced by one
  // with disk numbers. An empty list keeps its null.
  if (form == JsonForm::kModel && !d.Partitions.empty()) {
    OrderedJson parts = OrderedJson::array();
    for (const Partition& p : d.Partitions) parts.push_back(ToJson(p, form));
    j["partitions"] = std::move(parts);
  }
  return j;
}

Result<> FromJson(const JsonValue& json, Disk& disk) {
  KV_TRY(DiskRecord().Decode(json, disk));
  // Runs only after a successful decode and overwrites whatever disk number the partitions held
  // before.
  for (Partition& p : disk.Partitions) p.DiskNumber = disk.Number;
  return {};
}

// Both sides are trimmed and upper-cased, but the colon has to be given: "D" does not find "D:".
// The first match in disk order wins and is returned as a copy.
std::optional<Partition> PartitionByDriveLetter(const std::vector<Disk>& disks,
                                                const std::string& letter) {
  const std::string want = AsciiUpper(Trim(letter));
  // Partitions without a letter hold an empty string, so a blank request would otherwise match the
  // first of them.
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
      // The range check comes before the narrowing cast; without it a value such as 0x105 would be
      // cut to 0x05 and be taken for a container.
      if (mbr && p.MBRType <= 0xFF && mbr::Extended(static_cast<std::uint8_t>(p.MBRType))) {
        continue;
      }
      out.push_back(p);
    }
  }
  return out;
}

// Filters neither by size nor by container type, so a disk whose only such entry is an extended
// container gives true here while NonWindowsOnDisks returns nothing for it.
bool HasNonWindowsPartitions(const std::vector<Disk>& disks) {
  for (const Disk& d : disks) {
    for (const Partition& p : d.Partitions) {
      if (p.IsNonWindows()) return true;
    }
  }
  return false;
}

}  // namespace kv::disklayout
