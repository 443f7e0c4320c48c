#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

// Volumes as Windows shows them: opening a volume device (CreateFileW on "\\.\C:" or
// a device path such as "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy4"), its
// space and cluster figures (GetDiskFreeSpaceExW, GetDiskFreeSpaceW) and the file
// system controls on an open volume (DeviceIoControl). Every failure carries a
// Windows code (win32 category) and no context; callers add the operation.
namespace kv::platform {

// The volume bitmap control. Input: STARTING_LCN_INPUT_BUFFER, the first cluster
// wanted as a signed 64-bit little-endian number. Output: VOLUME_BITMAP_BUFFER,
// StartingLcn (signed 64-bit at byte 0, the input rounded down to a multiple of 8),
// BitmapSize (signed 64-bit at byte 8, the clusters from StartingLcn to the end of
// the volume), then one bit per cluster from byte 16, least significant bit first,
// a set bit for an allocated cluster.
inline constexpr std::uint32_t FSCTL_GET_VOLUME_BITMAP = 0x9006F;
// The size of VOLUME_BITMAP_BUFFER's fixed part, before the bitmap bytes.
inline constexpr std::size_t kVolumeBitmapHeaderSize = 16;

// GetDiskFreeSpaceExW's answer, in bytes.
struct DiskFreeSpaceEx {
  std::uint64_t free_bytes_available = 0;  // to the caller
  std::uint64_t total_bytes = 0;
  std::uint64_t total_free_bytes = 0;
};

// GetDiskFreeSpaceW's answer.
struct DiskFreeSpace {
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t free_clusters = 0;   // capped at 0xFFFFFFFF as Windows does
  std::uint32_t total_clusters = 0;  // capped at 0xFFFFFFFF as Windows does
};

// An open volume device (a HANDLE from CreateFileW). The destructor closes it
// quietly. Thread-safe.
class VolumeHandle {
 public:
  virtual ~VolumeHandle() = default;

  // DeviceIoControl: sends control `code` with `input` and fills `output`.
  // `bytes_returned` is set on every return, to the bytes of `output` that hold an
  // answer. Success means the whole answer fit. A failure carries the Windows code;
  // ERROR_MORE_DATA means that `output` holds a valid partial answer of
  // `bytes_returned` bytes. Controls the volume does not serve fail with
  // ERROR_INVALID_FUNCTION.
  virtual Result<> DeviceIoControl(std::uint32_t code, ByteView input,
                                   std::span<std::uint8_t> output,
                                   std::uint32_t& bytes_returned) = 0;

  // CloseHandle. Every later call fails with ERROR_INVALID_HANDLE.
  virtual Result<> Close() = 0;
};

// The volume calls of the system. Implementations are thread-safe. Consumers take a
// VolumeIo& and default to LocalVolumeIo().
class VolumeIo {
 public:
  virtual ~VolumeIo() = default;

  // CreateFileW with OPEN_EXISTING and no flags on volume device `device_path`
  // ("\\.\C:", or a registered device path), with the Windows access bits `access`
  // (GENERIC_READ 0x80000000, GENERIC_WRITE 0x40000000) and share bits `share`. An
  // unknown volume fails with ERROR_FILE_NOT_FOUND.
  virtual Result<std::unique_ptr<VolumeHandle>> OpenVolume(const std::string& device_path,
                                                           std::uint32_t access,
                                                           std::uint32_t share) = 0;

  // GetDiskFreeSpaceExW on `root` ("C:\", or a registered device path with a
  // trailing backslash). An unknown volume fails with ERROR_PATH_NOT_FOUND.
  virtual Result<DiskFreeSpaceEx> GetDiskFreeSpaceEx(const std::string& root) = 0;

  // GetDiskFreeSpaceW on `root`, as GetDiskFreeSpaceEx.
  virtual Result<DiskFreeSpace> GetDiskFreeSpace(const std::string& root) = 0;
};

// The Linux stand-in over `machine` (kept by reference; it must outlive the result).
// A drive letter's volume is its own device or image, or the partition of a
// physical drive that the description names (found in the drive's partition
// table); a registered device path is the native device or image it was
// registered with.
//   - NTFS volumes: the figures come from the file system (the cluster size, the
//     clusters it counts, the free clusters of its $Bitmap), and
//     FSCTL_GET_VOLUME_BITMAP answers from $Bitmap. An output smaller than the
//     fixed part fails with ERROR_INSUFFICIENT_BUFFER, an input shorter than 8
//     bytes and a starting cluster outside the volume with ERROR_INVALID_PARAMETER.
//   - Other volumes: FSCTL_GET_VOLUME_BITMAP fails with ERROR_INVALID_FUNCTION; the
//     space figures of a drive letter come from the folder that holds its files
//     (statvfs, 512-byte sectors; also when the device cannot be read), and those
//     of a registered device fail with ERROR_UNRECOGNIZED_VOLUME.
// A letter whose volume has no device opens with ERROR_NOT_SUPPORTED.
std::unique_ptr<VolumeIo> NewLinuxVolumeIo(const MachineDescription& machine);

// The process-wide stand-in over CurrentMachine(); a bad description file fails
// every call with its error.
VolumeIo& LocalVolumeIo();

// Records that the volume device `device_path` (such as
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy4"; "/" counts as "\", letter case
// and trailing separators are ignored) is the native device or image file
// `native_path`, replacing an earlier record. Fails with ERROR_INVALID_NAME when
// `device_path` does not begin with "\\?\" or "\\.\" or names nothing after it, and
// with ERROR_INVALID_PARAMETER when `native_path` is not absolute. Thread-safe.
Result<> RegisterVolumeDevice(std::string_view device_path, std::string native_path);

// Forgets the volume device `device_path`; an unknown one is ignored. Thread-safe.
void UnregisterVolumeDevice(std::string_view device_path);

}  // namespace kv::platform
