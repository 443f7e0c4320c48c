#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "internal/base/error.h"

struct TSK_FS_INFO;
struct TSK_FS_FILE;

// A volume's bytes on this host and its NTFS file system read through libtsk.
// Internal to the platform layer's volume stand-in.
namespace kv::platform::internal {

// A file descriptor closed on destruction.
class VolumeFd {
 public:
  explicit VolumeFd(int fd = -1) : fd_(fd) {}
  VolumeFd(VolumeFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  VolumeFd& operator=(VolumeFd&& o) noexcept;
  ~VolumeFd() { Reset(); }
  int get() const { return fd_; }
  void Reset();

 private:
  int fd_;
};

// Where a volume lies on its device or image.
struct VolumeExtent {
  std::uint64_t offset = 0;  // bytes from the start of the device
  std::uint64_t length = 0;  // bytes
};

// An open volume: a descriptor and the byte range of the volume on it.
struct OpenedVolume {
  VolumeFd fd;
  VolumeExtent extent;
};

// Reads up to `len` bytes at volume offset `off` with positioned reads; short only
// at the volume's end; -1 with errno on a read error.
ssize_t ReadVolume(const OpenedVolume& volume, std::uint64_t off, char* buf, std::size_t len);

struct TskImage;

// An NTFS file system read through libtsk over an OpenedVolume, with its $Bitmap
// open. Not thread-safe.
class NtfsVolume {
 public:
  ~NtfsVolume();
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  // Opens the NTFS file system of `volume`, which must outlive the result.
  // ERROR_UNRECOGNIZED_VOLUME when libtsk finds none; ERROR_FILE_CORRUPT when its
  // figures or $Bitmap are unusable.
  static Result<std::unique_ptr<NtfsVolume>> Open(const OpenedVolume& volume);

  std::uint32_t cluster_size() const { return cluster_size_; }
  std::uint32_t bytes_per_sector() const { return bytes_per_sector_; }
  // The clusters the file system counts (the boot sector's sectors over the
  // sectors per cluster).
  std::uint64_t clusters() const { return clusters_; }

  // Fills `out` with the $Bitmap bytes from byte `offset`; ERROR_READ_FAULT when
  // they cannot be read, ERROR_FILE_CORRUPT when $Bitmap ends before them.
  Result<> ReadBitmap(std::uint64_t offset, std::span<std::uint8_t> out);

  // The clusters whose bit is clear.
  Result<std::uint64_t> FreeClusters();

 private:
  NtfsVolume() = default;

  std::unique_ptr<TskImage> image_;
  TSK_FS_INFO* fs_ = nullptr;
  TSK_FS_FILE* bitmap_ = nullptr;
  std::uint32_t cluster_size_ = 0;
  std::uint32_t bytes_per_sector_ = 0;
  std::uint64_t clusters_ = 0;
};

}  // namespace kv::platform::internal
