/*
 * Builds the disk model by joining two views of the machine: the partitions in each drive's
 * layout, and the lettered volumes indexed by the disk and offset where they start. Enumerate
 * lists the drives, builds the index once, then looks up each partition's start in it before
 * choosing a role. The remaining functions map drive letters to disk numbers and open a drive to
 * capture boot records or read a partition.
 */
#include <string>

#include "internal/base/unicode.h"
#include "internal/disklayout/disklayout.h"
#include "internal/disklayout/disklayout_internal.h"
#include "internal/winioctl/winioctl.h"

namespace kv::disklayout {
namespace {

// GetVolumeInformationW buffer sizes, in UTF-16 units.
constexpr std::size_t kVolumeNameUnits = 261;
constexpr std::size_t kFileSystemNameUnits = 32;

std::string PhysicalDrivePath(int number) {
  return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

// Sharing read, write and delete lets the open succeed while other handles to the drive, including
// writers, are in use.
Result<std::unique_ptr<platform::DeviceFile>> OpenDriveForReading(int number,
                                                                  platform::DeviceIo& io) {
  return io.CreateFile(
      PhysicalDrivePath(number), platform::GENERIC_READ,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_EXISTING, 0);
}

}  // namespace

namespace internal {

std::map<VolumeKey, VolumeMeta> IndexVolumes(const Sources& sources) {
  std::map<VolumeKey, VolumeMeta> index;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    winioctl::VolumeExtent extent = winioctl::DriveLetterExtent(letter, sources.io);
    if (!extent.Found) continue;
    VolumeMeta meta;
    meta.letter = std::string(1, letter) + ":";
    // GetVolumeInformationW wants the root with its trailing backslash, "C:\", while the index
    // keeps the bare "C:".
    auto info = sources.volumes.GetVolumeInformation(meta.letter + "\\", kVolumeNameUnits,
                                                     kFileSystemNameUnits);
    if (info) {
      meta.fs = info->file_system_name;
      meta.label = info->volume_name;
    }
    // Assignment through operator[] is what lets a later letter win; emplace would keep the
    // earlier one. The entry is stored even if the query above failed, so the letter is not lost.
    index[VolumeKey{extent.Disk, extent.Offset}] = std::move(meta);
  }
  return index;
}

}  // namespace internal

Result<std::vector<Disk>> Enumerate(const Sources& sources) {
  KV_ASSIGN_OR_RETURN(auto physical, winioctl::ListPhysicalDisks(sources.io));
  const auto index = internal::IndexVolumes(sources);
  std::vector<Disk> disks;
  for (const winioctl::PhysicalDisk& pd : physical) {
    auto drive = winioctl::OpenPhysicalDrive(pd.Number, sources.io);
    // A drive can vanish between the listing and this open; the other disks are still reported.
    if (!drive) continue;
    auto layout = winioctl::GetDriveLayout(**drive);
    (void)(*drive)->Close();

    Disk disk;
    disk.Number = pd.Number;
    disk.Size = pd.Size;
    disk.BytesPerSector = pd.BytesPerSector == 0 ? 512 : pd.BytesPerSector;
    disk.PartitionStyle = layout ? layout->Style : "raw";
    disk.BusType = pd.BusName;
    disk.Vendor = pd.Vendor;
    disk.Product = pd.Product;
    disk.Serial = pd.Serial;
    if (layout) {
      disk.DiskGUID = layout->DiskGUID;
      for (const winioctl::LayoutPartition& lp : layout->Partitions) {
        Partition p;
        p.DiskNumber = disk.Number;
        p.PartitionNumber = lp.Number;
        p.Offset = lp.Offset;
        p.Size = lp.Size;
        p.TypeGUID = lp.TypeGUID;
        p.MBRType = lp.MBRType;
        p.GptType = lp.Name;
        // The match needs the exact starting offset; volume and partition lengths play no part. A
        // volume starting at 3 MiB on disk 0 belongs to the partition of disk 0 that starts at 3
        // MiB.
        auto hit = index.find(internal::VolumeKey{disk.Number, lp.Offset});
        if (hit != index.end()) {
          p.DriveLetter = hit->second.letter;
          p.Filesystem = hit->second.fs;
          p.Label = hit->second.label;
        }
        if (p.Label.empty()) p.Label = lp.Name;
        // Runs after the index lookup because the rules use the file system and letter. It is
        // given the GPT name, not Label, so a user's volume label does not affect the role.
        p.Role = internal::ClassifyPartition(disk.PartitionStyle, p.TypeGUID, p.GptType,
                                             p.Filesystem, p.MBRType, p.DriveLetter);
        disk.Partitions.push_back(std::move(p));
      }
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::set<int> DiskNumbersForVolumes(const std::vector<std::string>& paths, platform::DeviceIo& io) {
  std::set<int> out;
  for (const std::string& raw : paths) {
    std::string_view path = TrimSpace(raw);
    // The length test must come first, as path[1] is read next. A UNC path has a backslash there
    // and is skipped.
    if (path.size() < 2 || path[1] != ':') continue;
    int number = winioctl::VolumeDiskNumber(path[0], io);
    if (number >= 0) out.insert(number);
  }
  return out;
}

Result<mbr::Metadata> CaptureMBR(const Disk& disk, platform::DeviceIo& io) {
  KV_ASSIGN_OR_RETURN(std::uint32_t physical, winioctl::PhysicalSectorSize(disk.Number, io));
  KV_ASSIGN_OR_RETURN(auto drive, OpenDriveForReading(disk.Number, io));
  // The outcome is held rather than returned at once, so the drive is closed after a failed
  // capture too.
  auto metadata = mbr::Capture(*drive, disk.Number, disk.Size, disk.BytesPerSector, physical);
  (void)drive->Close();
  return metadata;
}

Result<std::unique_ptr<PartitionReader>> OpenPartition(int disk_number, const Partition& partition,
                                                       platform::DeviceIo& io) {
  auto drive = OpenDriveForReading(disk_number, io);
  if (!drive) return drive.error().Wrap("open physical drive " + std::to_string(disk_number));
  // The reader takes over the open drive, so from here its owner has to close it.
  return std::make_unique<PartitionReader>(std::move(*drive),
                                           static_cast<std::int64_t>(partition.Offset),
                                           static_cast<std::int64_t>(partition.Size));
}

}  // namespace kv::disklayout
