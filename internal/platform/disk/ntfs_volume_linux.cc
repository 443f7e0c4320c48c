/*
 * Reads an NTFS volume through libtsk, using callbacks that fetch the volume's bytes from a
 * descriptor. Open builds the layers in order, image, file system, then $Bitmap, and the
 * destructor closes them in reverse. Reads by libtsk pass through TskRead to ReadVolume, which
 * confines them to the volume's extent. FreeClusters walks the bitmap in slices through ReadBitmap
 * and subtracts the set bits from the cluster count.
 */
#include "internal/platform/disk/ntfs_volume_linux.h"

#include <tsk/libtsk.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "internal/base/bytes.h"
#include "internal/platform/core/win32.h"

namespace kv::platform::internal {
namespace {

// NTFS's $Bitmap, the file whose data holds one bit per cluster.
constexpr TSK_INUM_T kBitmapRecord = 6;
// Bitmap bytes read at a time when free clusters are counted.
constexpr std::size_t kCountSlice = 1 << 20;

}  // namespace

// libtsk's image over an OpenedVolume; libtsk requires TSK_IMG_INFO first.
struct TskImage {
  TSK_IMG_INFO info;
  const OpenedVolume* volume;
};

namespace {

ssize_t TskRead(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
  // This cast works because info is the first member, so both pointers hold the same address.
  auto* self = reinterpret_cast<TskImage*>(img);
  if (off < 0) return -1;
  return ReadVolume(*self->volume, static_cast<std::uint64_t>(off), buf, len);
}
// Nothing to release here: NtfsVolume owns the TskImage, and the descriptor belongs to the
// OpenedVolume.
void TskClose(TSK_IMG_INFO*) {}
void TskImgStat(TSK_IMG_INFO*, FILE*) {}

}  // namespace

VolumeFd& VolumeFd::operator=(VolumeFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void VolumeFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ssize_t ReadVolume(const OpenedVolume& volume, std::uint64_t off, char* buf, std::size_t len) {
  if (off >= volume.extent.length) return 0;
  // With a 1000-byte volume, 512 bytes asked for at offset 800 are cut to 200, so nothing beyond
  // the extent is read.
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, volume.extent.length - off));
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(volume.fd.get(), buf + done, len - done,
                        static_cast<off_t>(volume.extent.offset + off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

NtfsVolume::~NtfsVolume() {
  if (bitmap_ != nullptr) tsk_fs_file_close(bitmap_);
  if (fs_ != nullptr) tsk_fs_close(fs_);
  if (image_) tsk_img_close(&image_->info);
}

Result<std::unique_ptr<NtfsVolume>> NtfsVolume::Open(const OpenedVolume& volume) {
  std::unique_ptr<NtfsVolume> v(new NtfsVolume);
  v->image_.reset(new TskImage{});
  v->image_->volume = &volume;
  if (tsk_img_open_external(v->image_.get(), static_cast<TSK_OFF_T>(volume.extent.length), 512,
                            TskRead, TskClose, TskImgStat) == nullptr) {
    // Dropped so that the destructor does not hand an image that failed to open to tsk_img_close.
    // The later failures leave all closing to the destructor.
    v->image_.reset();
    return Win32Error(ERROR_NOT_ENOUGH_MEMORY);
  }
  v->fs_ = tsk_fs_open_img(&v->image_->info, 0, TSK_FS_TYPE_NTFS);
  if (v->fs_ == nullptr) return Win32Error(ERROR_UNRECOGNIZED_VOLUME);
  v->bitmap_ = tsk_fs_file_open_meta(v->fs_, nullptr, kBitmapRecord);
  if (v->bitmap_ == nullptr) return Win32Error(ERROR_FILE_CORRUPT);
  std::uint8_t boot[512];
  if (ReadVolume(volume, 0, reinterpret_cast<char*>(boot), sizeof boot) != sizeof boot) {
    return Win32Error(ERROR_READ_FAULT);
  }
  v->bytes_per_sector_ = GetLE16(boot + 11);
  v->cluster_size_ = v->fs_->block_size;
  v->clusters_ = static_cast<std::uint64_t>(v->fs_->block_count);
  // The zero test comes first because it guards the divisor of the remainder.
  if (v->bytes_per_sector_ == 0 || v->cluster_size_ % v->bytes_per_sector_ != 0 ||
      v->clusters_ == 0) {
    return Win32Error(ERROR_FILE_CORRUPT);
  }
  return v;
}

Result<> NtfsVolume::ReadBitmap(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = tsk_fs_file_read(bitmap_, static_cast<TSK_OFF_T>(offset + done),
                                 reinterpret_cast<char*>(out.data() + done), out.size() - done,
                                 TSK_FS_FILE_READ_FLAG_NONE);
    if (n < 0) return Win32Error(ERROR_READ_FAULT);
    // A zero-byte read makes no progress, so without this return the loop would never end.
    if (n == 0) return Win32Error(ERROR_FILE_CORRUPT);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::uint64_t> NtfsVolume::FreeClusters() {
  std::uint64_t used = 0;
  Bytes slice;
  // Each step covers 8388608 clusters, one slice of 1 MiB, so first is a multiple of 8 and first /
  // 8 is exact.
  for (std::uint64_t first = 0; first < clusters_; first += 8 * kCountSlice) {
    std::uint64_t bits = std::min<std::uint64_t>(clusters_ - first, 8 * kCountSlice);
    slice.assign(static_cast<std::size_t>((bits + 7) / 8), 0);
    KV_TRY(ReadBitmap(first / 8, slice));
    // Bits past the last cluster must not count as used. With 10 clusters the slice has 2 bytes
    // and the mask is 3, which keeps bits 0 and 1 of the second byte.
    if (bits % 8 != 0) slice.back() &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
    for (std::uint8_t b : slice) used += static_cast<std::uint64_t>(std::popcount(b));
  }
  return clusters_ - used;
}

}  // namespace kv::platform::internal
