#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/disk/device_io.h"

// Physical drives and storage queries through Windows device I/O controls on device
// paths. Every operation opens its own handles and closes them before it returns;
// the package keeps no state, so operations may run on any thread at the same time.
// Operations take the device layer to use; the default is the process's own.
namespace kv::winioctl {

// No physical drive answered a listing.
inline constexpr Sentinel ErrNoPhysicalDisks{"物理ディスクが見つかりません"};
// The drive layout answer is shorter than its 48-byte header.
inline constexpr Sentinel ErrDriveLayoutTooShort{"ドライブレイアウトが短すぎます"};
// The access-alignment answer is shorter than 28 bytes.
inline constexpr Sentinel ErrShortAlignmentDescriptor{"short alignment descriptor"};

// One physical drive.
struct PhysicalDisk {
  // The storage device number the drive reports; the probed index when it reports
  // none.
  int Number = 0;
  // Size in bytes.
  std::uint64_t Size = 0;
  // Logical sector size: 512 or 4096.
  std::uint32_t BytesPerSector = 512;
  // STORAGE_BUS_TYPE code; 0 when the drive reports none.
  std::uint32_t BusType = 0;
  // StorageBusName(BusType).
  std::string BusName;
  // Identity strings, trimmed; empty when the drive gives none.
  std::string Vendor;
  std::string Product;
  std::string Serial;

  bool operator==(const PhysicalDisk&) const = default;
};

// One entry of a drive layout.
struct LayoutPartition {
  // The partition number Windows gives the entry.
  int Number = 0;
  // Byte offset from the start of the disk, and length in bytes (never 0).
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  // GPT entries: the partition type GUID in upper-case text form, and the name.
  std::string TypeGUID;
  std::string Name;
  // MBR entries: the partition type byte.
  std::uint32_t MBRType = 0;

  bool operator==(const LayoutPartition&) const = default;
};

// The partition table of one drive as Windows reports it.
struct DriveLayout {
  // "mbr", "gpt" or "raw".
  std::string Style;
  // GPT: the disk identifier in upper-case GUID text form; empty otherwise.
  std::string DiskGUID;
  // The disk length (length control, else the geometry's disk size), 0 when the
  // drive reports none.
  std::uint64_t Length = 0;
  // In the order Windows reports them; entries of length 0 are left out.
  std::vector<LayoutPartition> Partitions;

  bool operator==(const DriveLayout&) const = default;
};

// Where a drive letter's volume lies: its disk number and byte offset there. Disk
// is -1 and Offset 0 when it was not found.
struct VolumeExtent {
  int Disk = -1;
  std::uint64_t Offset = 0;
  bool Found = false;

  bool operator==(const VolumeExtent&) const = default;
};

// Lists \\.\PhysicalDrive0 to 63 in ascending order, leaving out drives that do
// not open. Only when none of them answers, the disks that the mounted volumes lie
// on are tried instead (in no defined order). Answers that are missing or short
// degrade a drive's record (size by the layout, 512-byte sectors, the index as
// number, no identity); they never fail the listing. Fails with ErrNoPhysicalDisks
// when no drive answers at all.
Result<std::vector<PhysicalDisk>> ListPhysicalDisks(
    platform::DeviceIo& io = platform::LocalDeviceIo());

// Opens \\.\PhysicalDrive<number> for reading (GENERIC_READ, else with no access
// rights, which answers controls but cannot read). Returns the error of the second
// attempt. The caller owns and closes the handle.
Result<std::unique_ptr<platform::DeviceFile>> OpenPhysicalDrive(
    int number, platform::DeviceIo& io = platform::LocalDeviceIo());

// Decodes the drive layout of the open drive `drive`, which stays open. Returns the
// control's own error unchanged, or ErrDriveLayoutTooShort for an answer shorter
// than its header. At most 128 entries are read, and none past the bytes returned.
Result<DriveLayout> GetDriveLayout(platform::DeviceFile& drive);

// The disk and offset of the volume of drive letter `letter` (either case; A-Z).
// Anything that cannot be mapped (another character, a letter that does not open,
// a volume without or with several extents) is not found, never an error.
VolumeExtent DriveLetterExtent(char letter, platform::DeviceIo& io = platform::LocalDeviceIo());

// The disk number of drive letter `letter`'s volume, or -1.
int VolumeDiskNumber(char letter, platform::DeviceIo& io = platform::LocalDeviceIo());

// The physical sector size of drive `number`, as the drive reports it. Returns the
// open error or the control's error unchanged, or ErrShortAlignmentDescriptor.
Result<std::uint32_t> PhysicalSectorSize(int number,
                                         platform::DeviceIo& io = platform::LocalDeviceIo());

// The name of storage bus code `code`: "" for 0, "SCSI", "ATA", "USB", "RAID",
// "SAS", "SATA" or "NVMe" for the codes that have one (the virtual buses 14 and 15
// read "SCSI"), else "Bus<code>".
std::string StorageBusName(std::uint32_t code);

}  // namespace kv::winioctl
