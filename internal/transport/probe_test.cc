/*
 * Runs the probe against a temporary folder with a fake clock, so that file names, modes and whole
 * messages can be compared exactly. Later tests swap in a file system that fails a chosen call, to
 * see which step the message names and which cause survives. Native paths must not show up in what
 * the user reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/fault_file_system.h"
#include "internal/transport/testing_env.h"
#include "internal/transport/transport.h"

namespace kv::transport {
namespace {

using platform::testing::FaultInjectingFileSystem;
using platform::testing::FsOp;

class ProbeTest : public ::testing::Test {
 protected:
  testing::TestEnv t;
  // Drive `D:` of the test paths is the folder `d` in the temporary directory.
  std::string tmp_native = t.dir.Join("d") + "/Backups/pc1/.tmp";
  const std::string name = ".kelvora_conn_probe.20250102T030405.123Z";
};

TEST_F(ProbeTest, CreatesMissingFoldersAndLeavesOneProbeFile) {
  ASSERT_TRUE(Probe("D:\\Backups\\pc1", t.env));
  auto names = ListFileNames(tmp_native);
  ASSERT_TRUE(names);
  // Comparing the whole list also proves that nothing else was left in the folder.
  ASSERT_EQ(*names, std::vector<std::string>{name});
  auto content = ReadWholeFile(tmp_native + "/" + name);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "probe");
  struct stat st {};
  ASSERT_EQ(stat((tmp_native + "/" + name).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp_native.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProbeTest, SecondProbeInTheSameMillisecondFails) {
  ASSERT_TRUE(Probe("D:\\Backups\\pc1", t.env));
  // Half a millisecond leaves the printed value at 123, so the name repeats and exclusive creation
  // fails. The full millisecond added further down moves it to 124.
  t.clock.fake.Advance(std::chrono::microseconds(500));
  auto again = Probe("D:\\Backups\\pc1", t.env);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("write probe file D:\\Backups\\pc1\\.tmp\\" +
                                                  name + ": "))
      << again.error().message();
  EXPECT_TRUE(IsExist(again.error()));
  // The file system's own text names the file too, as the user wrote the path.
  EXPECT_EQ(again.error().message().find(t.dir.path()), std::string::npos)
      << again.error().message();
  EXPECT_NE(again.error().message().find(": open D:\\Backups\\pc1\\.tmp\\" + name),
            std::string::npos)
      << again.error().message();
  t.clock.fake.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Probe("D:\\Backups\\pc1", t.env));
}

TEST_F(ProbeTest, FailuresNameTheStepAndKeepTheCause) {
  struct Case {
    const char* step;
    FsOp op;
    std::string prefix;  // the file name is the probe name up to its time
  };
  const std::vector<Case> cases = {
      {"mkdir", FsOp::kMakeFolders, "create probe directory D:\\Backups\\pc1\\.tmp: injected"},
      {"create", FsOp::kCreate,
       "write probe file D:\\Backups\\pc1\\.tmp\\.kelvora_conn_probe.20250102T0304"},
      {"write", FsOp::kWrite,
       "write probe file D:\\Backups\\pc1\\.tmp\\.kelvora_conn_probe.20250102T0304"},
      {"flush", FsOp::kFlush,
       "write probe file D:\\Backups\\pc1\\.tmp\\.kelvora_conn_probe.20250102T0304"},
      {"close", FsOp::kClose,
       "write probe file D:\\Backups\\pc1\\.tmp\\.kelvora_conn_probe.20250102T0304"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A new instance for each case starts its call counts afresh, so the first call of the chosen
    // operation fails and the close count belongs to this case alone.
    FaultInjectingFileSystem fs;
    fs.FailNth(c.op, 1);
    t.env.fs = &fs;
    // The steps add up, giving 124, 126, 129, 133 and 138 ms, so no case repeats the file name of
    // an earlier one. The expected prefixes stop before the seconds for this reason.
    t.clock.fake.Advance(std::chrono::milliseconds(++n));
    auto r = Probe("D:\\Backups\\pc1", t.env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_TRUE(
        r.error().message().ends_with(": injected fault: 指定されたデバイスに書き込めません。"))
        << r.error().message();
    EXPECT_TRUE(r.error().Has(platform::Win32Code(platform::ERROR_WRITE_FAULT)));
    // The file is closed on every path.
    if (c.op != FsOp::kMakeFolders && c.op != FsOp::kCreate) {
      // Folder and creation failures come before a file is open, so only the later steps must show
      // a close.
      EXPECT_EQ(fs.Calls(FsOp::kClose), 1);
    }
  }
}

TEST_F(ProbeTest, WriteFailureWinsOverCloseFailure) {
  FaultInjectingFileSystem fs;
  fs.FailNth(FsOp::kWrite, 1, platform::Win32Error(platform::ERROR_DISK_FULL));
  // The close fault is of the default kind, so finding the disk-full code shows that the write
  // error was reported.
  fs.FailNth(FsOp::kClose, 1);
  t.env.fs = &fs;
  auto r = Probe("D:\\Backups\\pc1", t.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(platform::Win32Code(platform::ERROR_DISK_FULL)));
  // A failed write skips the flush.
  EXPECT_EQ(fs.Calls(FsOp::kFlush), 0);
}

// The path lookup fails before the file system is used, yet the message names the same step as a
// failed folder creation.
TEST_F(ProbeTest, UnresolvedPathFailsAsDirectoryCreation) {
  auto r = Probe("\\\\nas\\gone\\pc1", t.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "create probe directory \\\\nas\\gone\\pc1\\.tmp: ネットワーク パスが見つかりません。");
}

}  // namespace
}  // namespace kv::transport
