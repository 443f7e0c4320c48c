#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/volume_io.h"

namespace kv::platform::testing {

// One scripted answer to FSCTL_GET_VOLUME_BITMAP.
struct BitmapAnswer {
  // The output: VOLUME_BITMAP_BUFFER's header and bitmap; copied up to the size of
  // the caller's buffer.
  Bytes output;
  // The call's Windows code: ERROR_SUCCESS, ERROR_MORE_DATA or a failure.
  std::uint32_t code = ERROR_SUCCESS;
  // The byte count reported; by default the bytes copied.
  std::optional<std::uint32_t> bytes_returned;
};

// A volume of FakeVolumeIo.
struct FakeVolume {
  std::string device;  // as OpenVolume receives it ("\\.\C:")
  std::string root;    // as the space calls receive it ("C:\")
  DiskFreeSpaceEx space;
  DiskFreeSpace geometry;
  std::optional<Error> open_error;
  std::optional<Error> space_error;
  std::optional<Error> geometry_error;
  // The allocation bitmap of `clusters` clusters (missing bytes read as zero),
  // answered as NTFS does: from the asked cluster rounded down to a multiple of 8,
  // as many bytes as fit the output (and at most `max_answer_bytes` when not 0),
  // with ERROR_MORE_DATA when they are not all.
  Bytes bitmap;
  std::uint64_t clusters = 0;
  std::size_t max_answer_bytes = 0;
  // Answers given first, in order, whatever is asked; the bitmap answers after them.
  std::deque<BitmapAnswer> script;
};

// One FSCTL_GET_VOLUME_BITMAP request that FakeVolumeIo received.
struct BitmapRequest {
  std::string device;
  std::int64_t starting_lcn = 0;
  std::size_t output_size = 0;
};

// A VolumeIo over volumes given in memory. Unknown devices open with
// ERROR_FILE_NOT_FOUND and unknown roots fail with ERROR_PATH_NOT_FOUND; controls
// other than the bitmap fail with ERROR_INVALID_FUNCTION. Handles must not outlive
// the fake. Thread-safe.
class FakeVolumeIo final : public VolumeIo {
 public:
  void AddVolume(FakeVolume volume);

  // The bitmap requests so far, in order.
  std::vector<BitmapRequest> Requests() const;
  // Handles opened and closed so far.
  int Opened() const;
  int Closed() const;

  // A bitmap from a text of '0' and '1', cluster 0 first; other characters are
  // skipped, so "0110 1000" is two nibbles.
  static Bytes Bits(std::string_view bits);
  // A VOLUME_BITMAP_BUFFER: the header with `starting_lcn` and `bitmap_size`, then
  // `bitmap`.
  static Bytes Output(std::int64_t starting_lcn, std::int64_t bitmap_size, ByteView bitmap);

  Result<std::unique_ptr<VolumeHandle>> OpenVolume(const std::string& device_path,
                                                   std::uint32_t access,
                                                   std::uint32_t share) override;
  Result<DiskFreeSpaceEx> GetDiskFreeSpaceEx(const std::string& root) override;
  Result<DiskFreeSpace> GetDiskFreeSpace(const std::string& root) override;

 private:
  class Handle;
  Result<> Control(const std::string& device, std::uint32_t code, ByteView input,
                   std::span<std::uint8_t> output, std::uint32_t& bytes_returned);
  FakeVolume* FindByRoot(const std::string& root);

  mutable std::mutex mu_;
  // The fields below are guarded by mu_.
  std::map<std::string, FakeVolume> volumes_;  // by device
  std::vector<BitmapRequest> requests_;
  int opened_ = 0;
  int closed_ = 0;
};

}  // namespace kv::platform::testing
