/*
 * Makes and inspects NTFS images by running command-line tools and reading their printed output.
 * RunTool starts a program, feeds it the input, collects its standard output and turns a failed
 * start or a nonzero exit into an error; the other functions build its arguments and parse the
 * text it returns.
 */
#include "internal/platform/testing/ntfs_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace kv::platform::testing {

// Blocks until the child closes its output and ends. `argv` must not be empty, since its first
// element names the program.
Result<std::string> RunTool(const std::vector<std::string>& argv, const std::string& input) {
  // The input goes through a file so that a large one cannot block the child.
  const char* tmp = std::getenv("TMPDIR");
  std::string in_path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/kv-tool-input-XXXXXX";
  int in = ::mkstemp(in_path.data());
  if (in < 0) return Error::FromErrno(errno, "mkstemp");
  ::unlink(in_path.c_str());
  // The child shares the file offset of this descriptor, so without the rewind it would start
  // reading at the end.
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(in, 0, SEEK_SET) != 0) {
    int e = errno;
    ::close(in);
    return Error::FromErrno(e, "write tool input");
  }
  int out[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copy that dup2 makes as
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in);
    return Error::FromErrno(errno, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in);
  ::close(out[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    return Error::FromErrno(rc, "start " + argv[0]);
  }
  std::string text;
  char buf[4096];
  // The output is drained before waitpid, because a child facing a full pipe could not exit. The
  // parent's write end is already closed, so the read reaches end of file once the child's is
  // closed too.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status: exit code 1 shows as 256.
    return Error(argv[0] + " failed with status " + std::to_string(status));
  }
  return text;
}

Result<> MakeNtfsImage(const std::string& path, std::uint64_t size, std::uint32_t cluster_size) {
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
  // Searching on from the $DATA heading skips runlists of earlier attributes.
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
    // A hole occupies no clusters, so it is left out of the result.
    if (!lcn.starts_with("0x")) continue;  // a sparse run (<HOLE>)
    // A line "0x0 0x1a 0x10" gives a run at cluster 26 with length 16.
    runs.push_back({std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16)});
  }
  if (runs.empty()) return Error("ntfsinfo: empty runlist for " + name);
  return runs;
}

Result<bool> NtfsClustersFree(const std::string& image, std::uint64_t first, std::uint64_t last) {
  KV_ASSIGN_OR_RETURN(std::string text,
                      RunTool({"ntfscluster", "-c",
                               std::to_string(first) + "-" + std::to_string(last), image}));
  return text.find("no inode found") != std::string::npos;
}

}  // namespace kv::platform::testing
