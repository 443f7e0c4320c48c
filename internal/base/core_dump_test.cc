/*
 * Checks both halves of core dump protection: the kernel's flags on the memory behind SecretBytes,
 * and the process settings after DisableCoreDumps. The first test looks up each secret's mapping
 * in smaps; the second forks, since the settings apply to the whole process.
 */
#include "internal/base/core_dump.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/wipe.h"

namespace kv {
namespace {

// The VmFlags line of the mapping of /proc/self/smaps that holds `address`.
std::string VmFlagsOf(const void* address) {
  const auto want = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping starts with a hex range such as 7f00-8f00. The dash check rejects attribute lines
    // whose names happen to begin with a hex digit.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= want && want < hi;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

TEST(CoreDump, SecretBytesStayOutOfCoreDumps) {
  struct Case {
    const char* name;
    SecretBytes secret;
  };
  Case cases[] = {
      {"sized", SecretBytes(32)},
      {"copied", SecretBytes(std::vector<std::uint8_t>(5000, 7))},
      {"cloned", SecretBytes(std::vector<std::uint8_t>{1, 2, 3}).Clone()},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.secret.empty());
    const std::string flags = VmFlagsOf(tc.secret.data());
    ASSERT_NE(flags, "");
    // The added space lets " dd " match even as the last flag; dd marks memory left out of core
    // dumps.
    EXPECT_NE((flags + " ").find(" dd "), std::string::npos) << flags;
  }
  EXPECT_EQ(cases[1].secret.view()[4999], 7);
  EXPECT_EQ(cases[2].secret.view()[2], 3);
  SecretBytes moved = std::move(cases[0].secret);
  EXPECT_EQ(moved.size(), 32u);
  // Moving hands the buffer over, leaving the source empty.
  EXPECT_TRUE(cases[0].secret.empty());
  moved.Clear();
  EXPECT_TRUE(moved.empty());
}

// In a child, so that the test process keeps its own settings.
TEST(CoreDump, DisableCoreDumpsMakesTheProcessUndumpable) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each exit code names the step that failed, and _exit skips the exit handlers inherited from
    // the parent.
    if (!DisableCoreDumps()) ::_exit(1);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(2);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kv
