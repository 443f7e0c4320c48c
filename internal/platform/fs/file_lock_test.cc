/*
 * Checks the range locks against real files: which pairs of locks conflict, what releases a lock,
 * and how a conflict differs from a system error. Each test opens one shared path several times,
 * and each open acts as a separate holder. One test forks a child to be the other holder and
 * steers it through two pipes.
 */
#include "internal/platform/fs/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/testing/temp_dir.h"

namespace kv::platform {
namespace {

// Both modes fail at once on a conflict; without that flag a conflicting request would wait for a
// holder in the same thread and the test would hang.
constexpr std::uint32_t kShared = LOCKFILE_FAIL_IMMEDIATELY;
constexpr std::uint32_t kExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/f";
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Opens the file anew, giving an open file description of its own. A dup of one descriptor would
  // share its locks and never conflict. Read and write access is needed because shared and
  // exclusive locks are both taken.
  int Open() { return open(path_.c_str(), O_RDWR | O_CLOEXEC); }

  kv::testing::TempDir temp_;
  std::string dir_, path_;
};

// Two descriptors of one process stand for two holders, as two handles do.
TEST_F(FileLockTest, ConflictTableBetweenDescriptors) {
  struct Case {
    const char* name;
    std::uint32_t first, second;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"shared+shared", kShared, kShared, false},
      {"shared+exclusive", kShared, kExclusive, true},
      {"exclusive+shared", kExclusive, kShared, true},
      {"exclusive+exclusive", kExclusive, kExclusive, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int a = Open(), b = Open();
    ASSERT_TRUE(LockFileEx(a, c.first, 0, 1).has_value());
    auto r = LockFileEx(b, c.second, 0, 1);
    EXPECT_EQ(!r.has_value(), c.conflict);
    if (!r) {
      EXPECT_TRUE(IsLockViolation(r.error()));
      EXPECT_EQ(r.error().code().value(), 33);
      EXPECT_STREQ(r.error().code().category().name(), "win32");
    }
    close(a);  // closing drops the lock
    EXPECT_TRUE(LockFileEx(b, c.second, 0, 1).has_value());
    close(b);
  }
}

TEST_F(FileLockTest, UnlockReleases) {
  int a = Open(), b = Open();
  ASSERT_TRUE(LockFileEx(a, kExclusive, 0, 1).has_value());
  EXPECT_FALSE(LockFileEx(b, kShared, 0, 1).has_value());
  ASSERT_TRUE(UnlockFileEx(a, 0, 1).has_value());
  EXPECT_TRUE(LockFileEx(b, kShared, 0, 1).has_value());
  close(a);
  close(b);
}

TEST_F(FileLockTest, ConflictAcrossProcessesAndDroppedAtExit) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child locks, reports 'y' or 'n', then blocks on the second pipe so that it still holds the
  // lock while the parent probes it.
  if (pid == 0) {
    int fd = Open();
    char c = LockFileEx(fd, kExclusive, 0, 1).has_value() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Leaves without running destructors, so the child's copy of temp_ does not clean up the
    // folder the parent still uses.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int fd = Open();
  auto r = LockFileEx(fd, kShared, 0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsLockViolation(r.error()));
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the lock must be gone although nobody
  // unlocked it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(LockFileEx(fd, kShared, 0, 1).has_value());
  close(fd);
  for (int p : {ready[0], ready[1], done[0], done[1]}) close(p);
}

// Locks cover the range asked for, as on Windows: other bytes stay free.
TEST_F(FileLockTest, RangesOtherThanTheLockedOneStayFree) {
  int a = Open(), b = Open();
  ASSERT_TRUE(LockFileEx(a, kExclusive, 0, 1).has_value());
  EXPECT_TRUE(LockFileEx(b, kExclusive, 1, 1).has_value());
  // Bytes 0 and 1 are asked for; b already holds byte 1 itself, so the refusal comes from a's lock
  // on byte 0.
  EXPECT_FALSE(LockFileEx(b, kShared, 0, 2).has_value());
  close(a);
  close(b);
}

TEST_F(FileLockTest, BadDescriptorIsSystemError) {
  auto r = LockFileEx(-1, kShared, 0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsLockViolation(r.error()));
  EXPECT_TRUE(r.error().Has(std::errc::bad_file_descriptor));
}

}  // namespace
}  // namespace kv::platform
