/*
 * Maps volumes to the physical disks they lie on by opening each volume and reading its first disk
 * extent. DriveLetterExtent does this for one letter and VolumeDiskOffset for a volume path;
 * DiskNumbersFromVolumes combines both over the whole machine. Failures become a not-found extent,
 * so a volume that does not open does not end the scan.
 */
#include <set>

#include "internal/winioctl/winioctl.h"
#include "internal/winioctl/winioctl_internal.h"

namespace kv::winioctl {
namespace internal {

Extent ReadVolumeExtent(platform::DeviceFile& volume) {
  // Room for one extent: a volume of several extents fails the control.
  auto answer = DeviceIo(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 32);
  if (!answer || answer->size() < 28 || GetLE32(answer->data()) == 0) return {};
  // After the extent count at byte 0, the first extent has its disk number at byte 8 and its
  // starting offset at 16.
  return {static_cast<int>(GetLE32(answer->data() + 8)), GetLE64(answer->data() + 16), true};
}

Extent VolumeDiskOffset(platform::DeviceIo& io, const std::string& path) {
  // With a trailing backslash the path would name the volume's root directory instead of the
  // volume.
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  auto volume = OpenDevice(io, trimmed);
  if (!volume) return {};
  Extent extent = ReadVolumeExtent(**volume);
  (void)(*volume)->Close();
  return extent;
}

std::vector<int> DiskNumbersFromVolumes(platform::DeviceIo& io) {
  constexpr std::size_t kNameUnits = 260;
  // A volume can turn up by letter and by enumeration; the set drops the repeat and sorts the
  // result.
  std::set<int> numbers;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const VolumeExtent e = DriveLetterExtent(letter, io);
    if (e.Found && e.Disk >= 0) numbers.insert(e.Disk);
  }
  if (auto first = io.FindFirstVolume(kNameUnits)) {
    std::string name = std::move(first->name);
    while (true) {
      const Extent e = VolumeDiskOffset(io, name);
      if (e.found && e.disk >= 0) numbers.insert(e.disk);
      auto next = first->search->Next(kNameUnits);
      if (!next) break;
      name = std::move(*next);
    }
  }
  return {numbers.begin(), numbers.end()};
}

}  // namespace internal

VolumeExtent DriveLetterExtent(char letter, platform::DeviceIo& io) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return {};
  auto volume = internal::OpenDevice(io, std::string("\\\\.\\") + letter + ":");
  if (!volume) return {};
  const internal::Extent e = internal::ReadVolumeExtent(**volume);
  (void)(*volume)->Close();
  if (!e.found) return {};
  return {e.disk, e.offset, true};
}

int VolumeDiskNumber(char letter, platform::DeviceIo& io) {
  const VolumeExtent e = DriveLetterExtent(letter, io);
  // Disk 0 is valid, so -1 marks not found.
  return e.Found ? e.Disk : -1;
}

}  // namespace kv::winioctl
