#include "internal/repository/backup_targets.h"

#include <set>
#include <string_view>

#include "internal/base/unicode.h"
#include "internal/mbr/mbr.h"
#include "internal/repository/volume_root.h"
#include "internal/winpath/path.h"

namespace kv::repository {
namespace {

inline constexpr char kStyleMBR[] = "mbr";

bool HasDriveLetter(const disklayout::Partition& p) { return !TrimSpace(p.DriveLetter).empty(); }

// An extended partition of an MBR disk: a container of logical partitions, whose
// own bytes are only the chain of extended boot records.
bool IsExtendedContainer(const disklayout::Disk& disk, const disklayout::Partition& p) {
  // The range test comes before the cast, which keeps only the low byte: 0x105 would otherwise
  // turn into 0x05, an extended partition type.
  return disk.PartitionStyle == kStyleMBR && p.MBRType <= 0xFF &&
         mbr::Extended(static_cast<std::uint8_t>(p.MBRType));
}

// Disk 0, partition 2 gives d0/p2.
std::string RefOf(const disklayout::Partition& p) {
  return "d" + std::to_string(p.DiskNumber) + "/p" + std::to_string(p.PartitionNumber);
}

}  // namespace

// Gives the drive in upper case, c: as C:, or an empty string when the root names no drive letter;
// callers test for that. What follows the volume name is not looked at.
std::string sourceVolumeName(const std::string& root) {
  const std::string cleaned = cleanVolumePath(root);
  const std::string_view volume = winpath::VolumeName(cleaned);
  // Only a drive letter names a partition; a UNC share's volume does not.
  if (volume.size() != 2 || volume[1] != ':') return "";
  return ToUpper(volume);
}

// Gives nothing if the system root has no drive letter, if no partition carries it, or if its disk
// holds none of the sources. With Windows on disk 0 and a single source on disk 1, the result is
// empty.
std::optional<disklayout::Partition> systemPartitionOnSourceDisks(
    const std::vector<std::string>& source_roots, const std::string& system_root,
    const std::vector<disklayout::Disk>& disks, platform::DeviceIo& io) {
  const std::set<int> source_disks = disklayout::DiskNumbersForVolumes(source_roots, io);
  const std::string letter = sourceVolumeName(system_root);
  if (letter.empty()) return std::nullopt;
  auto p = disklayout::PartitionByDriveLetter(disks, letter);
  if (!p || !source_disks.contains(p->DiskNumber)) return std::nullopt;
  return p;
}

Result<int> systemDiskNumber(const std::vector<std::string>& source_roots,
                             const std::string& system_root,
                             const std::vector<disklayout::Disk>& disks, platform::DeviceIo& io) {
  auto p = systemPartitionOnSourceDisks(source_roots, system_root, disks, io);
  if (!p) return Error("system partition not found for " + system_root);
  return p->DiskNumber;
}

// Works in two passes that can overlap: an unlettered non-Windows partition on an MBR system disk
// may be added by both. The caller has to drop repeats, as selectBlockBackupTargets does.
Result<std::vector<disklayout::Partition>> unletteredBackupTargets(
    const std::vector<disklayout::Disk>& disks, const std::vector<std::string>& source_roots,
    const std::string& system_root, bool include_non_windows, platform::DeviceIo& io) {
  std::vector<disklayout::Partition> out;
  // With no system root this pass is skipped, so an EFI partition is not added for its disk.
  if (!system_root.empty()) {
    KV_ASSIGN_OR_RETURN(const int system_disk,
                        systemDiskNumber(source_roots, system_root, disks, io));
    for (const disklayout::Disk& disk : disks) {
      if (disk.Number != system_disk) continue;
      for (const disklayout::Partition& p : disk.Partitions) {
        // A lettered partition is imaged only when named as a source, and an extended container
        // would repeat partitions that are listed on their own.
        if (p.Size == 0 || HasDriveLetter(p) || IsExtendedContainer(disk, p)) continue;
        if (p.Role == disklayout::kRoleWindows) continue;
        // Another system's partition is imaged on request only, except on an MBR
        // system disk, whose partitions are all kept with it.
        if (p.IsNonWindows() && !include_non_windows && disk.PartitionStyle != kStyleMBR) {
          continue;
        }
        out.push_back(p);
      }
    }
  }
  if (include_non_windows) {
    // This pass covers all disks that hold a source, not just the system disk.
    const std::set<int> source_disks = disklayout::DiskNumbersForVolumes(source_roots, io);
    for (const disklayout::Partition& p : disklayout::NonWindowsOnDisks(disks, source_disks)) {
      if (!HasDriveLetter(p)) out.push_back(p);
    }
  }
  return out;
}

Result<std::vector<disklayout::Partition>> selectBlockBackupTargets(
    const std::vector<disklayout::Disk>& disks, const std::vector<std::string>& source_roots,
    const std::string& system_root, bool include_non_windows, platform::DeviceIo& io) {
  std::vector<disklayout::Partition> out;
  std::set<std::string> chosen;
  // The first mention of an image key wins, so a volume named twice keeps its first place in the
  // order.
  auto choose = [&](const disklayout::Partition& p) {
    if (chosen.insert(p.ImageKey()).second) out.push_back(p);
  };
  for (const std::string& root : source_roots) {
    const std::string volume = sourceVolumeName(root);
    if (volume.empty()) {
      return Error(ErrTargetNotVolume, std::string(ErrTargetNotVolume.text) + ": " + root);
    }
    auto p = disklayout::PartitionByDriveLetter(disks, volume);
    // A named source of size zero fails the whole selection, whereas the first unlettered pass
    // just skips such a partition.
    if (!p || p->Size == 0) {
      return Error("ボリューム " + volume + " のパーティション情報を取得できません");
    }
    choose(*p);
  }
  KV_ASSIGN_OR_RETURN(auto others, unletteredBackupTargets(disks, source_roots, system_root,
                                                           include_non_windows, io));
  for (const disklayout::Partition& p : others) choose(p);
  return out;
}

Result<BackupTargetCount> countBlockBackupTargets(const std::vector<std::string>& source_roots,
                                                  const std::string& system_root,
                                                  bool include_non_windows,
                                                  const TargetPlatform& platform) {
  KV_ASSIGN_OR_RETURN(auto disks,
                      disklayout::Enumerate({platform.devices(), platform.volume_info()}));
  KV_ASSIGN_OR_RETURN(
      auto targets, selectBlockBackupTargets(disks, source_roots, system_root, include_non_windows,
                                             platform.devices()));
  BackupTargetCount count;
  // Adds up whole partition sizes, not the space in use: 1 MiB and 3 MiB count as 2 targets and 4
  // MiB.
  for (const disklayout::Partition& p : targets) {
    ++count.Count;
    count.Bytes += p.Size;
  }
  return count;
}

std::string partitionProgressName(const disklayout::Partition& partition) {
  const std::string ref = RefOf(partition);
  std::string_view letter = TrimSpace(partition.DriveLetter);
  if (letter.ends_with('\\')) letter.remove_suffix(1);
  if (!letter.empty()) return std::string(letter) + " (" + ref + ")";
  const std::string_view label = TrimSpace(partition.Label);
  if (!label.empty()) return std::string(label) + " (" + ref + ")";
  return "パーティション (" + ref + ")";
}

// Finds the record by disk and partition number and changes only that one. A null layout or a
// partition without a record leaves everything as it was.
void setPartitionImagePath(DiskLayoutMetadata* layout, const disklayout::Partition& partition,
                           const std::string& image_path) {
  if (layout == nullptr) return;
  for (DiskLayoutRecord& disk : layout->Disks) {
    if (disk.Number != partition.DiskNumber) continue;
    for (PartitionLayoutRecord& record : disk.Partitions) {
      if (record.PartitionNumber != partition.PartitionNumber) continue;
      record.ImagePath = image_path;
      return;
    }
    return;
  }
}

}  // namespace kv::repository
