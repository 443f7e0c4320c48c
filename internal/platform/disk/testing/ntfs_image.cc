/*
 * Builds and inspects NTFS images by running command-line tools on ordinary files, with no
 * mounting. An image is made first, files are then copied into it, and the two query functions
 * read the tools' printed text to find where data lies, so they depend on its wording.
 */
#include "internal/platform/disk/testing/ntfs_image.h"

#include "internal/platform/proc/testing/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace kv::platform::testing {

Result<> MakeNtfsImage(const std::string& path, std::uint64_t size, std::uint32_t cluster_size) {
  // The file gets its full size first because mkntfs takes the volume size from it; -F lets mkntfs
  // work on a file that is not a block device.
  KV_TRY(RunTool({"truncate", "-s", std::to_string(size), path}));
  KV_TRY(RunTool({"mkntfs", "-F", "-Q", "-f", "-c", std::to_string(cluster_size), path}));
  return {};
}

Result<> CopyIntoNtfs(const std::string& image, const std::string& source,
                      const std::string& name) {
  KV_TRY(RunTool({"ntfscp", "-f", image, source, name}));
  return {};
}

Result<std::vector<ClusterRun>> NtfsFileRuns(const std::string& image, const std::string& name) {
  KV_ASSIGN_OR_RETURN(std::string text, RunTool({"ntfsinfo", "-v", "-F", "/" + name, image}));
  // The data attribute's runlist: a "Runlist:" heading, then lines "VCN LCN Length"
  // in hexadecimal, up to a line that is not of that form.
  std::size_t at = text.find("Dumping attribute $DATA");
  if (at == std::string::npos) return Error("ntfsinfo: no data attribute for " + name);
  // Searching on from the $DATA heading skips runlists printed for earlier attributes.
  at = text.find("Runlist:", at);
  if (at == std::string::npos) return Error("ntfsinfo: no runlist for " + name);
  std::istringstream lines(text.substr(at));
  std::string line;
  std::getline(lines, line);  // the heading
  std::vector<ClusterRun> runs;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    if (!(fields >> vcn >> lcn >> length) || !vcn.starts_with("0x")) break;
    if (!lcn.starts_with("0x")) continue;  // a sparse run (<HOLE>)
    // A line "0x0 0x2a 0x10" becomes a run of 16 clusters from cluster 42; the VCN is dropped, so
    // gaps left by holes do not show.
    runs.push_back({std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16)});
  }
  // A file that consists only of holes also ends here.
  if (runs.empty()) return Error("ntfsinfo: empty runlist for " + name);
  return runs;
}

Result<bool> NtfsClustersFree(const std::string& image, std::uint64_t first, std::uint64_t last) {
  KV_ASSIGN_OR_RETURN(
      std::string text,
      RunTool({"ntfscluster", "-c", std::to_string(first) + "-" + std::to_string(last), image}));
  return text.find("no inode found") != std::string::npos;
}

}  // namespace kv::platform::testing
