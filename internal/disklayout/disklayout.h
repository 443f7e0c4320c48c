#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/mbr/mbr.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/volume_information.h"

// One model of the machine's disks: every physical disk with its partitions, each
// partition with a role, and the drive letter, file system and label of the volume
// that Windows mounts on it; the lookups a backup needs on that model; the capture
// of a BIOS disk's boot records; and random-access readers over a partition's bytes
// on its drive and over a volume or shadow-copy device. Everything is computed
// afresh on every call; the package keeps no state but its read-only role table, so
// calls may run on any thread at the same time.
namespace kv::disklayout {

// Partition roles.
inline constexpr char kRoleEFI[] = "efi";
inline constexpr char kRoleMSR[] = "msr";
inline constexpr char kRoleWindows[] = "windows";
inline constexpr char kRoleRecovery[] = "recovery";
inline constexpr char kRoleLinux[] = "linux";
inline constexpr char kRoleSwap[] = "swap";
inline constexpr char kRoleLVM[] = "lvm";
inline constexpr char kRoleOther[] = "other";

// Failures of OpenVolumeDevice.
inline constexpr Sentinel ErrEmptyVolumeDevicePath{"volume device path is empty"};
inline constexpr Sentinel ErrInvalidHandle{"invalid handle"};
inline constexpr Sentinel ErrNoCandidatePaths{"no candidate paths"};

// One partition of a disk.
struct Partition {
  // The Number of its disk, and the partition number Windows gives it.
  int DiskNumber = 0;
  int PartitionNumber = 0;
  // Byte offset on the disk and length in bytes (never 0).
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  // GPT type GUID, upper case; empty on other disks.
  std::string TypeGUID;
  // MBR type byte; 0 on other disks.
  std::uint32_t MBRType = 0;
  // One of the kRole texts.
  std::string Role;
  // The label of the lettered volume on this partition, or else the GPT name.
  std::string Label;
  // "C:" when a lettered volume starts at this partition's offset on its disk.
  std::string DriveLetter;
  // The file-system name Windows reports for that volume, unchanged.
  std::string Filesystem;
  // The GPT partition name (the entry's name field, not a type).
  std::string GptType;
  // In a generation's disk layout, the image path when the run imaged this
  // partition; empty in the model that Enumerate gives.
  std::string ImagePath;

  // The repository path of this partition's image: "@partition/d<disk>/p<number>".
  std::string ImageKey() const;
  // True for the roles linux, swap, lvm and other.
  bool IsNonWindows() const;

  bool operator==(const Partition&) const = default;
};

// One physical disk.
struct Disk {
  int Number = 0;
  std::uint64_t Size = 0;
  // Logical sector size; 512 when the drive reported 0.
  std::uint32_t BytesPerSector = 512;
  // "mbr", "gpt" or "raw" ("raw" also when the layout could not be read).
  std::string PartitionStyle;
  // The bus name ("NVMe", "SATA", ...), vendor, product and serial; empty when unknown.
  std::string BusType;
  std::string Vendor;
  std::string Product;
  std::string Serial;
  // The GPT disk GUID, upper case; empty for other styles and unread layouts.
  std::string DiskGUID;
  // In drive-layout order; empty when the layout could not be read.
  std::vector<Partition> Partitions;

  bool operator==(const Disk&) const = default;
};

// The two JSON forms of the records: kModel as the model gives them, kStored as a
// generation's manifest keeps them in its disk layout, where a partition's disk
// number is not repeated (its disk's "number" gives it).
enum class JsonForm { kModel, kStored };

// Keys in field order: "disk_number" (kModel only), "partition_number", "offset",
// "size", "type_guid", "mbr_type", "role", "label", "drive_letter", "filesystem",
// "gpt_type", "image_path" (type_guid, mbr_type and the texts after role left out
// when empty or 0); and "number", "size", "bytes_per_sector", "partition_style",
// "bus_type", "vendor", "product", "serial", "disk_guid" (the last five left out
// when empty), "partitions" (always written; null when there are none).
OrderedJson ToJson(const Partition& partition, JsonForm form = JsonForm::kModel);
OrderedJson ToJson(const Disk& disk, JsonForm form = JsonForm::kModel);

// Lenient reading of a disk's stored form over `disk`: keys match without regard
// to case, unknown keys are ignored, absent keys keep the current value, null
// "partitions" is an empty list, and every partition takes the disk's number. A
// value of the wrong kind or a number that does not fit fails with "KEY: cause"
// ("partitions[1]: size: ..." for a partition).
Result<> FromJson(const JsonValue& json, Disk& disk);

// Where the model is read from.
struct Sources {
  platform::DeviceIo& io = platform::LocalDeviceIo();
  platform::VolumeInformationQuery& volumes = platform::LocalVolumeInformation();
};

// Every physical disk that opens, in listing order, with its partitions, roles,
// drive letters, file systems and labels. Fails only with the listing's own error
// (winioctl::ErrNoPhysicalDisks when no drive answers). A drive that no longer
// opens is left out; a layout or volume that cannot be read degrades the record
// ("raw" and no partitions; no letter, label or file system). The result may be
// empty.
Result<std::vector<Disk>> Enumerate(const Sources& sources = {});

// The disk numbers of the drive-letter volumes among `paths` (C:, C:\Data; white
// space around a path is ignored). Other paths and letters whose volume cannot be
// mapped add nothing. Never fails.
std::set<int> DiskNumbersForVolumes(const std::vector<std::string>& paths,
                                    platform::DeviceIo& io = platform::LocalDeviceIo());

// The first partition, disks and partitions in list order, whose drive letter
// equals `letter` ("c:" matches "C:"; white space is ignored). An empty letter
// finds nothing.
std::optional<Partition> PartitionByDriveLetter(const std::vector<Disk>& disks,
                                                const std::string& letter);

// The non-Windows partitions of the disks numbered in `disk_numbers`, in list
// order, leaving out partitions of size 0 and extended containers of MBR disks.
std::vector<Partition> NonWindowsOnDisks(const std::vector<Disk>& disks,
                                         const std::set<int>& disk_numbers);

// True when any partition of any disk is a non-Windows partition (extended
// containers included).
bool HasNonWindowsPartitions(const std::vector<Disk>& disks);

// Captures the boot records of `disk` (only Number, Size and BytesPerSector are
// read). Returns the physical-sector query's error, the drive's open error or the
// capture's first failing check, unchanged. The drive is closed on every path.
Result<mbr::Metadata> CaptureMBR(const Disk& disk,
                                 platform::DeviceIo& io = platform::LocalDeviceIo());

// Random access to one partition's bytes on its physical drive. Used by one task
// at a time; the owner closes it.
class PartitionReader {
 public:
  PartitionReader(std::unique_ptr<platform::DeviceFile> file, std::int64_t offset,
                  std::int64_t size)
      : file_(std::move(file)), offset_(offset), size_(size) {}

  // Reads up to out.size() bytes at `offset` within the partition and returns the
  // count, fewer at the partition's end. At or past the end, at a negative offset,
  // and where the drive itself has ended, nothing is read and the result is
  // kv::ErrEOF. The drive's read error is returned unchanged.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> out, std::int64_t offset);
  std::int64_t Size() const { return size_; }
  // Closes the drive; without a drive there is nothing to close.
  Result<> Close();

 private:
  std::unique_ptr<platform::DeviceFile> file_;
  std::int64_t offset_;
  std::int64_t size_;
};

// Random access to a volume or shadow-copy device, limited to the size its opener
// declared. Used by one task at a time; the owner closes it.
class VolumeReader {
 public:
  VolumeReader(std::unique_ptr<platform::DeviceFile> file, std::string path, std::int64_t size)
      : file_(std::move(file)), path_(std::move(path)), size_(size) {}

  // As PartitionReader::ReadAt at byte `offset` of the device; a read error is
  // wrapped as "read <device path> @<offset>: <cause>".
  Result<std::size_t> ReadAt(std::span<std::uint8_t> out, std::int64_t offset);
  std::int64_t Size() const { return size_; }
  // The device path that opened.
  const std::string& Path() const { return path_; }
  Result<> Close();

 private:
  std::unique_ptr<platform::DeviceFile> file_;
  std::string path_;
  std::int64_t size_;
};

// Opens \\.\PhysicalDrive<disk_number> for reading over `partition`'s byte range.
// Fails with "open physical drive <n>: <cause>".
Result<std::unique_ptr<PartitionReader>> OpenPartition(
    int disk_number, const Partition& partition,
    platform::DeviceIo& io = platform::LocalDeviceIo());

// Opens the volume or shadow-copy device `path` for reading, trying the device
// paths that may name it in turn (the path as given, its GLOBALROOT form, the bare
// shadow-copy name under \\.\, \\?\ and \\?\GLOBALROOT\Device\, and for a drive
// letter \\.\X: and \\?\X:); the first that opens is kept, with `size` as the
// reader's size. Fails with ErrEmptyVolumeDevicePath, or with "open volume device
// <path> (tried <a> | <b> ...): <last cause>".
Result<std::unique_ptr<VolumeReader>> OpenVolumeDevice(
    const std::string& path, std::int64_t size, platform::DeviceIo& io = platform::LocalDeviceIo());

}  // namespace kv::disklayout
