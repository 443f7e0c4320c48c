/*
 * Checks which activity leases exclude each other, within one process and between two, and what a
 * refused caller gets back. The fixture first creates a repository, because a lease is a lock on
 * its repository.json. OtherProcess forks a child that takes a lease, reports the result through
 * one pipe and holds on until a byte arrives on another, so the parent can test against a lease
 * known to be held.
 */
#include "internal/repository/lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/repository/init.h"

namespace kv::repository {
namespace {

// The context added by acquireActivityLease followed by the text of ErrRepositoryBusy.
constexpr char kBusy[] =
    "repository activity lock: "
    "バックアップまたはメンテナンスを実行中です。完了後に再実行してください";

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Init(dir_.path(), "").has_value()); }
  Result<Lease> Take(bool exclusive) { return acquireActivityLease(dir_.path(), exclusive); }

  kv::testing::TempDir dir_;
};

// Each lease is its own handle of repository.json, so these are also conflicts
// between two descriptors of one process.
TEST_F(LeaseTest, ConflictTable) {
  struct Case {
    const char* name;
    bool first_exclusive, second_exclusive;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"shared, shared", false, false, false},
      {"shared, exclusive", false, true, true},
      {"exclusive, shared", true, false, true},
      {"exclusive, exclusive", true, true, true},
  };
  // Each row starts with no lease held, as those of the previous row end with its scope.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Take(c.first_exclusive);
    ASSERT_TRUE(first.has_value());
    auto second = Take(c.second_exclusive);
    EXPECT_EQ(!second.has_value(), c.busy);
    if (!second) {
      EXPECT_EQ(second.error().message(), kBusy);
      EXPECT_TRUE(Is(second.error(), ErrRepositoryBusy));
    }
    first->Release();
    // Once the first lease is gone the second kind can be had. In the shared, shared row `second`
    // is still held and does not get in the way.
    EXPECT_TRUE(Take(c.second_exclusive).has_value());
  }
}

TEST_F(LeaseTest, ExclusiveAfterBothSharedReleases) {
  auto a = AcquireBackupLease(dir_.path());
  auto b = AcquireBackupLease(dir_.path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(AcquireMaintenanceLease(dir_.path()).has_value());
  a->Release();
  // One shared holder is left, and that is enough to refuse the exclusive lease.
  EXPECT_FALSE(AcquireMaintenanceLease(dir_.path()).has_value());
  { Lease moved = std::move(*b); }  // the destructor releases too
  auto m = AcquireMaintenanceLease(dir_.path());
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->held());
  m->Release();
  // A repeated release has no effect.
  m->Release();
  EXPECT_FALSE(m->held());
}

TEST(LeaseNoRepoTest, MissingRepositoryFileIsPlainNotFound) {
  kv::testing::TempDir dir;
  // The two kinds open the file differently, for reading or for reading and writing, and both must
  // report a missing file alike.
  for (bool exclusive : {false, true}) {
    auto lease = acquireActivityLease(dir.path(), exclusive);
    ASSERT_FALSE(lease.has_value());
    EXPECT_TRUE(IsNotFound(lease.error()));
    // The open failed before any lock was tried, so the lock context is absent.
    EXPECT_EQ(lease.error().message().find("repository activity lock"), std::string::npos);
  }
}

// Runs `take` in a child that holds its lease until told to go; returns whether
// the child got it.
class OtherProcess {
 public:
  // Returns only after the child has reported, so got() is settled and a lease it obtained is
  // already held.
  OtherProcess(const std::string& root, bool exclusive) {
    if (pipe(ready_) != 0 || pipe(done_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      auto lease = acquireActivityLease(root, exclusive);
      char c = lease ? 'y' : 'n';
      (void)!write(ready_[1], &c, 1);
      (void)!read(done_[0], &c, 1);
      // Leaves without running the lease's destructor, so it is the end of the process that drops
      // the lock.
      _exit(0);
    }
    char c = 0;
    got_ = read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  // Wakes the child and waits for its exit; after that its lease no longer counts.
  ~OtherProcess() {
    (void)!write(done_[1], "x", 1);
    int status;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) close(fd);
  }
  bool got() const { return got_; }

 private:
  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool got_ = false;
};

TEST_F(LeaseTest, ConflictsAcrossProcesses) {
  {
    OtherProcess backup(dir_.path(), /*exclusive=*/false);
    ASSERT_TRUE(backup.got());
    EXPECT_TRUE(AcquireBackupLease(dir_.path()).has_value());
    auto maintenance = AcquireMaintenanceLease(dir_.path());
    ASSERT_FALSE(maintenance.has_value());
    EXPECT_EQ(maintenance.error().message(), kBusy);
  }
  {
    auto maintenance = AcquireMaintenanceLease(dir_.path());
    ASSERT_TRUE(maintenance.has_value());
    // Declared after the parent's lease, so this child is ended before that lease is released.
    OtherProcess backup(dir_.path(), /*exclusive=*/false);
    EXPECT_FALSE(backup.got());
  }
  {
    OtherProcess maintenance(dir_.path(), /*exclusive=*/true);
    ASSERT_TRUE(maintenance.got());
    auto backup = AcquireBackupLease(dir_.path());
    ASSERT_FALSE(backup.has_value());
    EXPECT_TRUE(Is(backup.error(), ErrRepositoryBusy));
  }
  // The other process has ended, and the system dropped its lock.
  EXPECT_TRUE(AcquireMaintenanceLease(dir_.path()).has_value());
}

}  // namespace
}  // namespace kv::repository
