/*
 * Turns the set bits of a volume's allocation bitmap into byte ranges. UsedRanges derives the two
 * path forms, opens the device, reads the sizes through the root and passes the open handle to
 * UsedRangesFromHandle. That walk requests one slice at a time from the next uncovered cluster and
 * checks each answer before scanning its bits. AddClusters converts each run to bytes. An answer
 * that does not fit the volume ends the walk with an error, not a partial list.
 */
#include <algorithm>
#include <bit>
#include <cctype>
#include <limits>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/volumebitmap/volumebitmap.h"
#include "internal/volumebitmap/volumebitmap_internal.h"

namespace kv::volumebitmap {
namespace internal {
namespace {

// CreateFileW's access and share bits for the volume: GENERIC_READ, and
// FILE_SHARE_READ | FILE_SHARE_WRITE (not delete).
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kShareReadWrite = 0x3;
// Bitmap bytes asked for at most per request: 8,388,608 clusters.
constexpr std::uint64_t kMaxBitmapBytes = 1 << 20;

bool HasDevicePrefix(std::string_view s) {
  return s.starts_with("\\\\?\\") || s.starts_with("\\\\.\\");
}

// Appends the clusters [first, end) of a volume of `clusters` clusters to `ranges`
// as bytes, cut at `total_size`, extending the last range when it ends where they
// begin. Clusters at or beyond the volume's end add nothing.
void AddClusters(std::vector<Range>& ranges, std::uint64_t first, std::uint64_t end,
                 std::uint64_t clusters, std::uint64_t cluster_size, std::uint64_t total_size) {
  if (first >= clusters) return;
  end = std::min(end, clusters);
  std::uint64_t start = first * cluster_size;
  // The last cluster may be short: 10,000 bytes in 4,096-byte clusters make 3 clusters, and the
  // third stops at 10,000, not 12,288.
  std::uint64_t stop = end == clusters ? total_size : end * cluster_size;
  // Runs within one slice are parted by a clear bit, so this joins only runs that meet at a slice
  // boundary.
  if (!ranges.empty() && ranges.back().Start + ranges.back().Length == start) {
    ranges.back().Length = stop - ranges.back().Start;
  } else {
    ranges.push_back({start, stop - start});
  }
}

}  // namespace

Result<VolumePaths> BitmapPaths(const std::string& volume_path) {
  std::string s(TrimSpace(volume_path));
  std::replace(s.begin(), s.end(), '/', '\\');
  if (s.empty()) return Error("volume root is empty");
  // Whatever follows the colon is dropped, so "c:/data" names the whole volume C:.
  if (s.size() >= 2 && s[1] == ':') {
    std::string letter = s.substr(0, 2);
    letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    // Windows opens the volume itself only without the trailing backslash; with it, the path means
    // the root directory.
    return VolumePaths{letter + "\\", "\\\\.\\" + letter};
  }
  if (!HasDevicePrefix(s)) return Error("unsupported volume path: " + volume_path);
  while (s.size() > 4 && s.back() == '\\') s.pop_back();
  // Four characters are the bare prefix, with no device name left.
  if (s.size() == 4) return Error("invalid volume path: " + volume_path);
  return VolumePaths{s + "\\", s};
}

Result<VolumeUsage> UsedRangesFromHandle(platform::VolumeHandle& handle, const std::string& root,
                                         std::uint64_t total_size, std::uint64_t cluster_size) {
  if (cluster_size == 0 || total_size == 0) return Error("invalid volume geometry for " + root);
  // Rounds up without first adding to total_size, which could overflow.
  const std::uint64_t clusters =
      total_size / cluster_size + (total_size % cluster_size != 0 ? 1 : 0);
  VolumeUsage usage;
  usage.TotalSize = total_size;
  bool any_set = false;
  std::uint64_t next = 0;  // the next cluster wanted
  Bytes buffer;
  for (;;) {
    // One bit per cluster, rounded up to bytes: 4,095 clusters need 512. The subtraction cannot
    // wrap, as next stays below clusters.
    std::uint64_t want = std::clamp<std::uint64_t>((clusters - next + 7) / 8, 1, kMaxBitmapBytes);
    buffer.assign(platform::kVolumeBitmapHeaderSize + want, 0);
    std::uint8_t input[8];
    PutLE64(input, next);
    std::uint32_t returned = 0;
    auto answer =
        handle.DeviceIoControl(platform::FSCTL_GET_VOLUME_BITMAP, input, buffer, returned);
    // ERROR_MORE_DATA arrives as a failure, yet the buffer holds a usable slice, so it is kept
    // apart from real errors.
    const bool partial =
        !answer && platform::Win32CodeOf(answer.error()) == platform::ERROR_MORE_DATA;
    if (!answer && !partial) return answer.error().Wrap("FSCTL_GET_VOLUME_BITMAP " + root);
    // Capping the count at the buffer size keeps later reads inside it.
    const std::uint64_t got = std::min<std::uint64_t>(returned, buffer.size());
    if (got < platform::kVolumeBitmapHeaderSize) {
      return Error("incomplete volume bitmap for " + root);
    }
    const auto starting_lcn = static_cast<std::int64_t>(GetLE64(buffer.data()));
    const auto bitmap_size = static_cast<std::int64_t>(GetLE64(buffer.data() + 8));
    // Bit positions are added to next, so an answer starting at another cluster would shift every
    // range.
    if (starting_lcn < 0 || static_cast<std::uint64_t>(starting_lcn) != next || bitmap_size < 1) {
      return Error("invalid volume bitmap coverage for " + root);
    }
    const std::uint64_t bytes = got - platform::kVolumeBitmapHeaderSize;
    const auto size = static_cast<std::uint64_t>(bitmap_size);
    std::uint64_t bits = 0;
    if (partial) {
      if (bytes < 1) return Error("truncated volume bitmap for " + root);
      // The reported size can exceed what was returned, so only the bits that arrived count:
      // 1,048,576 bytes give 8,388,608.
      bits = std::min(8 * bytes, size);
    } else {
      if (bytes < (size + 7) / 8) return Error("truncated volume bitmap for " + root);
      bits = size;
    }

    // Runs of set bits become ranges; whole bytes of 0x00 or 0xFF are taken at once.
    const std::uint8_t* map = buffer.data() + platform::kVolumeBitmapHeaderSize;
    // Counted from the start of this slice; next is added when the run is handed on.
    std::optional<std::uint64_t> run;  // first bit of the current run of set bits
    for (std::uint64_t i = 0; i < bits;) {
      std::uint8_t byte = map[i / 8];
      // The shortcut needs a byte boundary and 8 bits left, so a last partial byte is tested bit
      // by bit and its padding ignored.
      if (i % 8 == 0 && bits - i >= 8 && (byte == 0x00 || byte == 0xFF)) {
        if (byte == 0xFF) {
          any_set = true;
          if (!run) run = i;
        } else if (run) {
          AddClusters(usage.Ranges, next + *run, next + i, clusters, cluster_size, total_size);
          run.reset();
        }
        i += 8;
        continue;
      }
      // The lowest bit comes first: bit 10 is bit 2 of byte 1.
      if ((byte >> (i % 8)) & 1) {
        any_set = true;
        if (!run) run = i;
      } else if (run) {
        AddClusters(usage.Ranges, next + *run, next + i, clusters, cluster_size, total_size);
        run.reset();
      }
      ++i;
    }
    // A run still open at the slice's end is stored now; the next slice may lengthen it.
    if (run)
      AddClusters(usage.Ranges, next + *run, next + bits, clusters, cluster_size, total_size);

    // On overflow after stays equal to next, which the following check reports as no advance.
    const std::uint64_t after =
        bits > std::numeric_limits<std::uint64_t>::max() - next ? next : next + bits;
    if (after <= next) return Error("volume bitmap did not advance for " + root);
    if (after >= clusters) break;
    // Only a partial answer has more to follow, so a complete one that stops short is an error.
    if (!partial) return Error("incomplete volume bitmap coverage for " + root);
    next = after;
  }
  if (!any_set) usage.Ranges = {Range{0, total_size}};
  return usage;
}

}  // namespace internal

Result<VolumeUsage> UsedRanges(const std::string& volume_root) {
  return UsedRanges(volume_root, platform::LocalVolumeIo());
}

Result<VolumeUsage> UsedRanges(const std::string& volume_root, platform::VolumeIo& io) {
  KV_ASSIGN_OR_RETURN(internal::VolumePaths paths, internal::BitmapPaths(volume_root));
  const std::string& root = paths.root;
  KV_ASSIGN_OR_RETURN(
      std::unique_ptr<platform::VolumeHandle> handle,
      io.OpenVolume(paths.device, internal::kGenericRead, internal::kShareReadWrite),
      "open volume " + root);
  // The handle is closed whatever follows; a failing close changes no answer.
  ScopeExit closer{[&h = *handle] { (void)h.Close(); }};

  KV_ASSIGN_OR_RETURN(platform::DiskFreeSpaceEx space, io.GetDiskFreeSpaceEx(root),
                      "volume size " + root);
  const std::uint64_t total_size = space.total_bytes;
  const std::string geometry_error = "cannot determine cluster geometry for " + root;
  auto geometry = io.GetDiskFreeSpace(root);
  if (!geometry) return Error(geometry_error, geometry.error());
  // Widened before multiplying, so the product is formed in 64 bits: 8 sectors of 512 bytes give
  // 4,096.
  const std::uint64_t cluster_size =
      std::uint64_t{geometry->sectors_per_cluster} * geometry->bytes_per_sector;
  // Requires a power of two that fits 32 bits and a total of whole clusters, so no short last
  // cluster reaches the walk from here.
  if (cluster_size == 0 || cluster_size > 0xFFFFFFFFu || !std::has_single_bit(cluster_size) ||
      total_size == 0 || total_size % cluster_size != 0) {
    return Error(geometry_error);
  }
  return internal::UsedRangesFromHandle(*handle, root, total_size, cluster_size);
}

}  // namespace kv::volumebitmap
