#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/disk/volume_io.h"
#include "internal/volumebitmap/volumebitmap.h"

// Steps of UsedRanges, exposed for tests.
namespace kv::volumebitmap::internal {

// The directory root (for the space calls and messages) and the device path (for
// opening) of a volume path.
struct VolumePaths {
  std::string root;
  std::string device;
};

// Splits `volume_path`: trimmed of white space, "/" read as "\"; "X:..." gives root
// "X:\" and device "\\.\X:" (letter upper-cased); "\\?\..." and "\\.\..." give the
// path without trailing backslashes as device and with one as root. Errors: "volume
// root is empty", "unsupported volume path: %s", "invalid volume path: %s" (with
// `volume_path` as given).
Result<VolumePaths> BitmapPaths(const std::string& volume_path);

// Walks the bitmap of the open volume `handle` with total size `total_size` and
// cluster size `cluster_size`, asking from cluster 0 and following partial answers
// (ERROR_MORE_DATA) until every cluster is covered. `root` names the volume in the
// messages. A zero size or cluster size fails with "invalid volume geometry for %s".
Result<VolumeUsage> UsedRangesFromHandle(platform::VolumeHandle& handle, const std::string& root,
                                         std::uint64_t total_size, std::uint64_t cluster_size);

}  // namespace kv::volumebitmap::internal
