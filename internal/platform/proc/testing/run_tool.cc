/*
 * Runs an external program for tests: its input comes from an already unlinked temporary file, its
 * output is read from a pipe to the end, and only then is it waited for and its exit status
 * judged.
 */
#include "internal/platform/proc/testing/run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace kv::platform::testing {

Result<std::string> RunTool(const std::vector<std::string>& argv, const std::string& input) {
  // The input goes through a file so that a large one cannot block the child.
  const char* tmp = std::getenv("TMPDIR");
  std::string in_path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kv-tool-input-XXXXXX";
  int in = ::mkstemp(in_path.data());
  if (in < 0) return Error::FromErrno(errno, "mkstemp");
  ::unlink(in_path.c_str());
  // The child shares this file offset, so it must go back to 0 or the child would read nothing.
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(in, 0, SEEK_SET) != 0) {
    int e = errno;
    ::close(in);
    return Error::FromErrno(e, "write tool input");
  }
  int out[2];
  // Close-on-exec keeps the pipe's own ends out of the child; the copy that dup2 makes at 1 stays
  // open.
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
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    return Error::FromErrno(rc, "start " + argv[0]);
  }
  std::string text;
  char buf[4096];
  // Reading comes before waitpid, since a child with more output than the pipe holds would
  // otherwise block for good.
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
    // This is the raw wait status: exit code 2 shows as 512.
    return Error(argv[0] + " failed with status " + std::to_string(status));
  }
  return text;
}

}  // namespace kv::platform::testing
