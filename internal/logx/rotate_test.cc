/*
 * Checks log rotation against real files in a temporary folder, with a fake clock so that the
 * stamp in the new name is known beforehand. The size and pruning cases go through Init, which
 * also shows the state of the current log after opening; the other folder tests call Rotate
 * directly. The last test covers the two time formats alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/logx/logger.h"
#include "internal/logx/logx_internal.h"

namespace kv::logx {
namespace {

class RotateTest : public ::testing::Test {
 protected:
  RotateTest() : clock_(Time::FromUnix(1735787045)) {}  // 2025-01-02T03:04:05Z

  // A sparse file of `size` bytes whose first bytes are `head`.
  void MakeFile(const std::string& name, std::int64_t size, const std::string& head = "") {
    const std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Sets the final size without writing the bytes between, so that a 10 MiB log costs little; a
    // size below that of `head` would cut it.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::int64_t SizeOf(const std::string& name) {
    struct stat st;
    // -1 tells a missing file from an empty one, which gives 0.
    if (::stat((dir_ + "/" + name).c_str(), &st) != 0) return -1;
    return st.st_size;
  }

  kv::testing::TempDir temp_;
  // Initialized from temp_, which must therefore stay declared before it.
  std::string dir_ = temp_.path();
  FakeClock clock_;
};

// Two more than Rotate keeps. With the newly moved log there are eight, so January to March go and
// four of these remain.
const std::vector<std::string> kSevenOlder = {
    "vigil-20240101T000000Z.log", "vigil-20240201T000000Z.log", "vigil-20240301T000000Z.log",
    "vigil-20240401T000000Z.log", "vigil-20240501T000000Z.log", "vigil-20240601T000000Z.log",
    "vigil-20240701T000000Z.log"};

TEST_F(RotateTest, SizeThresholdAndPruning) {
  struct Case {
    std::string name;
    std::int64_t size;
    std::vector<std::string> want;  // the folder after Init, sorted
    std::int64_t want_current_size;
  };
  // In the first case all seven older logs stay, although only five are kept otherwise: below the
  // size limit Rotate returns before it prunes.
  const std::vector<Case> cases = {
      {"one byte below 10 MiB stays",
       10485759,
       {"helm-20200101T000000Z.log", "helm.log", "vigil-20240101T000000Z.log",
        "vigil-20240201T000000Z.log", "vigil-20240301T000000Z.log", "vigil-20240401T000000Z.log",
        "vigil-20240501T000000Z.log", "vigil-20240601T000000Z.log", "vigil-20240701T000000Z.log",
        "vigil.log"},
       10485759},
      {"10 MiB is moved aside and five rotated remain",
       10485760,
       {"helm-20200101T000000Z.log", "helm.log", "vigil-20240401T000000Z.log",
        "vigil-20240501T000000Z.log", "vigil-20240601T000000Z.log", "vigil-20240701T000000Z.log",
        "vigil-20250102T030405Z.log", "vigil.log"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, since the case before leaves its rotated logs behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    for (const auto& n : kSevenOlder) MakeFile(n, 10);
    MakeFile("helm-20200101T000000Z.log", 10);
    // Another component's log, already at the limit, must be left alone when vigil is opened.
    MakeFile("helm.log", 10485760);
    MakeFile("vigil.log", c.size, "head");
    auto opened = Init(dir_, "vigil", "info", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(Names(), c.want);
    EXPECT_EQ(SizeOf("vigil.log"), c.want_current_size);
    EXPECT_EQ(SizeOf("helm.log"), 10485760);
  }
  // The folder still holds the files of the last case; the full size shows that the old log was
  // moved, not created anew.
  EXPECT_EQ(SizeOf("vigil-20250102T030405Z.log"), 10485760);
}

TEST_F(RotateTest, ReplacesAnEarlierFileOfTheSameStamp) {
  MakeFile("vigil-20250102T030405Z.log", 3, "old");
  MakeFile("vigil.log", 10485760 + 5, "new");
  Rotate(dir_, "vigil", clock_.Now());
  // Rotate alone makes no new vigil.log, so one file is left, and its size tells the new content
  // from the 3 bytes it replaced.
  EXPECT_EQ(Names(), std::vector<std::string>{"vigil-20250102T030405Z.log"});
  EXPECT_EQ(SizeOf("vigil-20250102T030405Z.log"), 10485760 + 5);
}

TEST_F(RotateTest, MissingLogAndMissingFolderAreIgnored) {
  Rotate(dir_, "vigil", clock_.Now());
  Rotate(dir_ + "/absent", "vigil", clock_.Now());
  EXPECT_TRUE(Names().empty());
}

TEST(RotateStampTest, Formats) {
  // The fraction is cut off, not rounded: 999999999 nanoseconds past second 05 still print as 05.
  EXPECT_EQ(RotationStamp(Time::FromUnix(1735787045, 999999999)), "20250102T030405Z");
  EXPECT_EQ(LinePrefix(Time::FromUnix(1735787045, 999999999)), "2025/01/02 03:04:05 ");
  EXPECT_EQ(LinePrefix(Time()), "0001/01/01 00:00:00 ");
}

}  // namespace
}  // namespace kv::logx
