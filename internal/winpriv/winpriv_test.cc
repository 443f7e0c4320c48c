/*
 * Checks the three outcomes of enabling the backup privilege: held, not assigned, and a token that
 * cannot be reached. The first two use the real process, the second in a forked child that gives
 * up a capability, and the third injects a fault.
 */
#include "internal/winpriv/winpriv.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::winpriv {
namespace {

// Reads the calling thread's capability sets, clears one bit of the effective set and writes them
// back. Returns false when either system call fails.
bool DropFromEffective(int capability) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Version 3 spreads the capabilities over two 32-bit words. CAP_DAC_READ_SEARCH is 2, so bit 2
  // of data[0] is cleared.
  data[capability / 32].effective &= ~(1u << (capability % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(WinprivTest, SucceedsTwiceWhenHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(EnableBackupPrivilege());
  EXPECT_TRUE(EnableBackupPrivilege());
}

TEST(WinprivTest, NotAssignedWithoutCapability) {
  // The capability is dropped in a child so that this process keeps it.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe because a gtest failure recorded in it would not reach the
  // parent.
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    if (!DropFromEffective(CAP_DAC_READ_SEARCH)) {
      text = "capset failed";
    } else {
      auto r = EnableBackupPrivilege();
      text = r ? "ok"
               : r.error().message() +
                     (Is(r.error(), ErrBackupPrivilegeNotAssigned) ? "|sentinel" : "");
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  // The read returns 0 only when every write end is closed, so the parent has to close its own
  // before this loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "SeBackupPrivilege is not assigned to this process token|sentinel");
}

TEST(WinprivTest, TokenFailureIsReturnedUnchanged) {
  platform::testing::FaultInjectingFileSystem fs;
  fs.FailNth(platform::testing::FsOp::kEnableBackupPrivilege, 1,
             platform::Win32Error(platform::ERROR_ACCESS_DENIED, "OpenProcessToken"));
  auto r = EnableBackupPrivilege(fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "OpenProcessToken: アクセスが拒否されました。");
  EXPECT_FALSE(Is(r.error(), ErrBackupPrivilegeNotAssigned));
}

}  // namespace
}  // namespace kv::winpriv
