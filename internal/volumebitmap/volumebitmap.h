#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/disk/volume_io.h"

// Which byte ranges of a volume hold allocated clusters, read from the file
// system's allocation bitmap, and their rounding out to an image's block size.
namespace kv::volumebitmap {

// A half-open byte range [Start, Start + Length) counted from the start of a volume.
struct Range {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;

  friend bool operator==(const Range&, const Range&) = default;
};

// The used ranges of a volume and the volume's total size in bytes.
struct VolumeUsage {
  // Ascending, not overlapping, and no range ends where the next begins.
  std::vector<Range> Ranges;
  std::uint64_t TotalSize = 0;
};

// The byte ranges of the volume at `volume_root` whose clusters are allocated.
// `volume_root` is a drive path ("C:\", "c:/", "C:") or a device path beginning
// "\\?\" or "\\.\" (such as a shadow-copy root). Clusters are read from the volume's
// bitmap (FSCTL_GET_VOLUME_BITMAP) in slices of at most 8,388,608 clusters, and
// runs of allocated clusters become one range each; the last cluster's range is cut
// at the total size. A bitmap without any set bit gives the whole volume as one
// range. Errors (with the volume's root, or the argument, in place of %s):
// "volume root is empty", "unsupported volume path: %s", "invalid volume path: %s",
// "open volume %s: <cause>", "volume size %s: <cause>", "cannot determine cluster
// geometry for %s", "FSCTL_GET_VOLUME_BITMAP %s: <cause>", and for answers that do
// not fit the volume "incomplete volume bitmap for %s", "invalid volume bitmap
// coverage for %s", "truncated volume bitmap for %s", "volume bitmap did not
// advance for %s", "incomplete volume bitmap coverage for %s". Uses its own handle
// and buffers; the handle is closed on every path.
Result<VolumeUsage> UsedRanges(const std::string& volume_root);
Result<VolumeUsage> UsedRanges(const std::string& volume_root, platform::VolumeIo& io);

// The blocks of `block_size` bytes that `ranges` touch, each once, sorted by start
// and not merged; a block reaching beyond `size` is cut there, and ranges of length
// 0 or wholly at or beyond `size` add nothing. A block size of 0 or an empty list
// returns `ranges` unchanged.
std::vector<Range> AlignRanges(const std::vector<Range>& ranges, std::uint64_t size,
                               std::uint64_t block_size);

}  // namespace kv::volumebitmap
