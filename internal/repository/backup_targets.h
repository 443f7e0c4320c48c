#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/disklayout/disklayout.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/disk/volume_io.h"
#include "internal/repository/disk_layout_record.h"

// Which partitions a backup run images: the source volumes, the partitions without
// a drive letter on the system disk (EFI system, reserved, recovery and the like)
// and, when asked for, the non-Windows partitions without a drive letter on the
// disks that hold source volumes. Counting and imaging choose by the same rules.
namespace kv::repository {

// A source root without a drive letter. The error's text is this text, ": " and
// the root.
inline constexpr Sentinel ErrTargetNotVolume{"バックアップ元はボリューム単位で指定してください"};

// Where target selection and imaging reach the machine. Null members mean the
// process-wide stand-ins.
struct TargetPlatform {
  // Physical drives, volume devices and shadow-copy devices.
  platform::DeviceIo* Devices = nullptr;
  // Labels and file systems of lettered volumes.
  platform::VolumeInformationQuery* VolumeInfo = nullptr;
  // The cluster bitmaps of shadow copies.
  platform::VolumeIo* Volumes = nullptr;

  platform::DeviceIo& devices() const { return Devices ? *Devices : platform::LocalDeviceIo(); }
  platform::VolumeInformationQuery& volume_info() const {
    return VolumeInfo ? *VolumeInfo : platform::LocalVolumeInformation();
  }
  platform::VolumeIo& volumes() const { return Volumes ? *Volumes : platform::LocalVolumeIo(); }
};

// The drive letter and colon of a source root after cleaning, upper-cased: "C:"
// for c:\ or C:\Data; empty when the root has none (also for a UNC path).
std::string sourceVolumeName(const std::string& root);

// The partition that holds the system root when it lies on a disk that holds one
// of `source_roots`; nullopt when the system root has no drive letter, no
// partition carries it, or its disk holds no source volume. Never fails.
std::optional<disklayout::Partition> systemPartitionOnSourceDisks(
    const std::vector<std::string>& source_roots, const std::string& system_root,
    const std::vector<disklayout::Disk>& disks, platform::DeviceIo& io);

// The disk number of systemPartitionOnSourceDisks; fails with "system partition
// not found for <system root>" when it finds nothing.
Result<int> systemDiskNumber(const std::vector<std::string>& source_roots,
                             const std::string& system_root,
                             const std::vector<disklayout::Disk>& disks, platform::DeviceIo& io);

// The partitions without a drive letter that a run images besides its source
// volumes, in order, not yet made distinct:
//   - with a system root: on the system disk (systemDiskNumber, whose error is
//     returned), in layout order, every partition with a size above 0, no drive
//     letter, a role other than "windows", that is not an extended container of an
//     "mbr" disk; a non-Windows role only with `include_non_windows` or on an
//     "mbr" disk;
//   - with `include_non_windows`: the NonWindowsOnDisks of the disks that hold a
//     source volume that have no drive letter.
Result<std::vector<disklayout::Partition>> unletteredBackupTargets(
    const std::vector<disklayout::Disk>& disks, const std::vector<std::string>& source_roots,
    const std::string& system_root, bool include_non_windows, platform::DeviceIo& io);

// Every partition a run over `source_roots` images, each image path once, in the
// order they are imaged: the partitions of the source volumes in source order,
// then unletteredBackupTargets. Fails with ErrTargetNotVolume for a root without a
// drive letter, "ボリューム X: のパーティション情報を取得できません" when no partition
// carries a source's letter or that partition has size 0, or systemDiskNumber's
// error.
Result<std::vector<disklayout::Partition>> selectBlockBackupTargets(
    const std::vector<disklayout::Disk>& disks, const std::vector<std::string>& source_roots,
    const std::string& system_root, bool include_non_windows, platform::DeviceIo& io);

// The number of partitions a run images and their total size.
struct BackupTargetCount {
  std::int64_t Count = 0;
  std::uint64_t Bytes = 0;

  bool operator==(const BackupTargetCount&) const = default;
};

// Enumerates the disks (their error is returned unchanged) and counts
// selectBlockBackupTargets, failing with its errors.
Result<BackupTargetCount> countBlockBackupTargets(const std::vector<std::string>& source_roots,
                                                  const std::string& system_root,
                                                  bool include_non_windows,
                                                  const TargetPlatform& platform = {});

// The name progress shows for `partition`: with ref "d<disk>/p<number>", the drive
// letter (trimmed, one trailing "\" dropped) and " (ref)", else the trimmed label
// and " (ref)", else "パーティション (ref)".
std::string partitionProgressName(const disklayout::Partition& partition);

// Sets ImagePath of the first partition record numbered as `partition` in the
// first disk record numbered as its disk; without such records, or without a
// layout, nothing changes.
void setPartitionImagePath(DiskLayoutMetadata* layout, const disklayout::Partition& partition,
                           const std::string& image_path);

}  // namespace kv::repository
