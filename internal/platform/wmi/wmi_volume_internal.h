#pragma once

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

// The Linux side of the WMI stand-in's volume classes: where a drive letter's volume
// lives, whether it is live, and how to copy it at one instant. Errors carry Windows
// codes (win32 category).
namespace kv::platform::wmi_internal {

// The bytes of one volume: `length` bytes at `offset` of the native file or device
// `path` (the whole of it when `length` is 0).
struct VolumeSource {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool block_device = false;
};

// The volume behind `letter`: its own device or image, else the partition of its
// physical drive (the partition's node for a block device, its extent from the
// partition table for an image). A letter with neither fails with
// ERROR_NOT_SUPPORTED; a partition that does not exist with ERROR_NOT_FOUND.
Result<VolumeSource> ResolveVolume(const MachineDescription& machine, const DriveLetter& letter);

// True when the device or image at `path` is mounted read-write in this mount
// namespace, directly, through a FUSE mount of the file, or through a loop device
// backed by it.
Result<bool> MountedReadWrite(const std::string& path);

// The first 512 bytes of the volume.
Result<Bytes> ReadBootSector(const VolumeSource& volume);

// How a shadow copy was made, as its record and the log name it.
inline constexpr std::string_view kMethodDevice = "device";
inline constexpr std::string_view kMethodInPlace = "in-place";
inline constexpr std::string_view kMethodReflink = "reflink";
inline constexpr std::string_view kMethodCopy = "copy";

// The volume's length: `length`, or the rest of the image from `offset` when 0.
Result<std::uint64_t> VolumeLength(const VolumeSource& volume);

// Makes `target` (which must not exist) a point-in-time copy of the volume: a
// symbolic link to a block device (which the caller has found not to be written), a
// reflink of the volume's extent where the file system can, else a sparse copy of
// it (only the data regions are copied). The copy has mode 0600; a failed copy is
// removed. Returns the method used.
Result<std::string_view> CopyVolume(const VolumeSource& volume, const std::string& target);

}  // namespace kv::platform::wmi_internal
