#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/proc/testing/run_tool.h"

// NTFS volume images for tests, made at run time with the ntfs-3g tools.
namespace kv::platform::testing {

// Makes `path` a sparse file of `size` bytes holding a quickly formatted NTFS
// volume with clusters of `cluster_size` bytes (mkntfs -F -Q -f -c).
Result<> MakeNtfsImage(const std::string& path, std::uint64_t size,
                       std::uint32_t cluster_size = 4096);

// Copies the native file `source` into the root folder of the NTFS image `image`
// as `name` (ntfscp).
Result<> CopyIntoNtfs(const std::string& image, const std::string& source, const std::string& name);

// One run of a file's data: `length` clusters from cluster `lcn`.
struct ClusterRun {
  std::uint64_t lcn = 0;
  std::uint64_t length = 0;
};

// The runs of the unnamed data stream of file `name` in the root folder of
// `image`, as ntfsinfo lists them; sparse runs are left out.
Result<std::vector<ClusterRun>> NtfsFileRuns(const std::string& image, const std::string& name);

// True when no file of `image` has a cluster in [first, last] (ntfscluster -c).
Result<bool> NtfsClustersFree(const std::string& image, std::uint64_t first, std::uint64_t last);

}  // namespace kv::platform::testing
