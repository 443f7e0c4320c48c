#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

// Device I/O as Windows offers it (CreateFileW on device paths, DeviceIoControl,
// ReadFile at an offset, FindFirstVolumeW / FindNextVolumeW / FindVolumeClose). The
// layer answers with the Windows answer buffers and Windows error codes (win32
// category); decoding the buffers, fall-backs and texts belong to the callers.
namespace kv::platform {

// CreateFileW arguments.
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr std::uint32_t OPEN_EXISTING = 3;

// Device I/O control codes that the stand-in answers.
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
inline constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr std::uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
inline constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;

// STORAGE_PROPERTY_ID and STORAGE_QUERY_TYPE values of IOCTL_STORAGE_QUERY_PROPERTY.
inline constexpr std::uint32_t StorageDeviceProperty = 0;
inline constexpr std::uint32_t StorageAccessAlignmentProperty = 6;
inline constexpr std::uint32_t PropertyStandardQuery = 0;
inline constexpr std::uint32_t PropertyExistsQuery = 1;

// An open device handle. Not thread-safe; one owner uses it at a time. The
// destructor closes a handle that was not closed, ignoring the result.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;

  // DeviceIoControl: issues control `code` with input `in` (empty for none) into
  // `out` and returns the number of bytes written to the front of `out`. Bytes of
  // `out` past that count are left as they were. A control this device does not
  // answer fails with ERROR_INVALID_FUNCTION; an output buffer too small for the
  // fixed part of the answer with ERROR_INSUFFICIENT_BUFFER.
  virtual Result<std::uint32_t> Control(std::uint32_t code, ByteView in,
                                        std::span<std::uint8_t> out) = 0;

  // ReadFile at byte `offset`: reads up to out.size() bytes and returns the count,
  // 0 at or past the end of the device. A handle opened without GENERIC_READ fails
  // with ERROR_ACCESS_DENIED.
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> out, std::uint64_t offset) = 0;

  // CloseHandle. Every later call fails with ERROR_INVALID_HANDLE.
  virtual Result<> Close() = 0;
};

// A running volume enumeration (the handle of FindFirstVolumeW). The destructor is
// FindVolumeClose.
class VolumeSearch {
 public:
  virtual ~VolumeSearch() = default;
  // FindNextVolumeW: the next volume GUID path with its trailing backslash
  // ("\\?\Volume{...}\"), ERROR_NO_MORE_FILES after the last one, and
  // ERROR_FILENAME_EXCED_RANGE when the name and its terminating zero do not fit in
  // `buffer_units` UTF-16 units.
  virtual Result<std::string> Next(std::size_t buffer_units) = 0;
};

// Device paths, as the callers spell them:
//   \\.\PhysicalDrive<n>  (prefix in any letter case) a physical drive;
//   \\.\X: or \\?\X:      a lettered volume;
//   \\?\Volume{GUID}      a volume as the enumeration names it, without the
//                         trailing backslash.
// Thread-safe.
class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // CreateFileW(path, access, share, NULL, disposition, flags, NULL). A path that
  // names no device fails with ERROR_FILE_NOT_FOUND; a device the process may not
  // open with ERROR_ACCESS_DENIED. With `access` 0 the handle answers controls but
  // cannot read.
  virtual Result<std::unique_ptr<DeviceFile>> CreateFile(const std::string& path,
                                                         std::uint32_t access, std::uint32_t share,
                                                         std::uint32_t disposition,
                                                         std::uint32_t flags) = 0;

  // FindFirstVolumeW: the search and the first volume GUID path (with its trailing
  // backslash). Fails with ERROR_NO_MORE_FILES when there is no volume, and with
  // ERROR_FILENAME_EXCED_RANGE as VolumeSearch::Next.
  struct FirstVolume {
    std::unique_ptr<VolumeSearch> search;
    std::string name;
  };
  virtual Result<FirstVolume> FindFirstVolume(std::size_t buffer_units) = 0;
};

// The Linux stand-in over `machine`, which must outlive it. Physical drive n is
// machine.drives[n] (a block device or a disk-image file); the volumes are the
// partitions of each drive's partition table (read through libblkid) and the
// letters that have a device of their own; \\.\X: is the volume of letter X.
// Answers, built from the device: sizes from BLKGETSIZE64, BLKSSZGET and BLKPBSZGET
// (an image file: its size, 512-byte sectors); identity from the description, else
// /sys/block for a block device; the bus from the description's bus name (an image
// file without one is a file-backed virtual disk); layouts and volume extents from
// the partition table.
std::unique_ptr<DeviceIo> NewMachineDeviceIo(const MachineDescription& machine);

// The process-wide stand-in over CurrentMachine(). When the description cannot be
// loaded, every open and enumeration fails with its error.
DeviceIo& LocalDeviceIo();

}  // namespace kv::platform
