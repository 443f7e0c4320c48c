/*
 * Checks how the data directory is chosen from the environment, how paths are joined, and which
 * directories Ensure accepts. EnvVar sets the variables for one scope, so the cases do not affect
 * each other or the tests that follow. The later tests create real folders in a temporary
 * directory, because ownership and mode are read from the disk.
 */
#include "internal/appdata/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::appdata {
namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable is changed, since setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again and not left empty, so the two states stay
  // distinct.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass constants and
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, Resolve) {
  struct Case {
    const char* data_dir;      // null: unset
    const char* program_data;  // null: unset
    const char* root;
    const char* settings;
  };
  // Root keeps the text of KELVORA_DATA_DIR while the entries are cleaned, so "rel/./x//" stays as
  // it is but gives "rel/x/settings.json". A backslash is no separator, hence "D:\\Data\\" is
  // followed by a slash. An empty variable falls through to the next choice like an unset one.
  const std::vector<Case> cases = {
      {"/data/dir/", nullptr, "/data/dir/", "/data/dir/settings.json"},
      {"/data/dir/", "/pd", "/data/dir/", "/data/dir/settings.json"},
      {"rel/./x//", nullptr, "rel/./x//", "rel/x/settings.json"},
      {"/a/b/../c", nullptr, "/a/b/../c", "/a/c/settings.json"},
      {"D:\\Data\\", nullptr, "D:\\Data\\", "D:\\Data\\/settings.json"},
      {"", "/pd", "/pd/Kelvora", "/pd/Kelvora/settings.json"},
      {nullptr, "/pd//x/", "/pd/x/Kelvora", "/pd/x/Kelvora/settings.json"},
      {"", "", "/var/lib/kelvora", "/var/lib/kelvora/settings.json"},
      {nullptr, nullptr, "/var/lib/kelvora", "/var/lib/kelvora/settings.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data_dir ? c.data_dir : "(unset)") + " | " +
                 (c.program_data ? c.program_data : "(unset)"));
    // Both variables are set in each case, so values from the surrounding environment cannot
    // decide the result.
    EnvVar data_dir(kDataDirEnv, c.data_dir);
    EnvVar program_data("ProgramData", c.program_data);
    Paths p = Resolve();
    EXPECT_EQ(p.Root, c.root);
    EXPECT_EQ(p.Settings, c.settings);
  }
}

TEST(PathsTest, EveryEntryName) {
  EnvVar data_dir(kDataDirEnv, "/srv/kv");
  Paths p = Resolve();
  EXPECT_EQ(p.Logs, "/srv/kv/logs");
  EXPECT_EQ(p.Settings, "/srv/kv/settings.json");
  EXPECT_EQ(p.Secret, "/srv/kv/secret_default.blob");
  EXPECT_EQ(p.MasterKey, "/srv/kv/master.key");
  EXPECT_EQ(p.MachineID, "/srv/kv/machine_id");
  EXPECT_EQ(p.RestorePending, "/srv/kv/restore_pending");
  EXPECT_EQ(p.SchedulerAddr, "/srv/kv/scheduler.addr");
  EXPECT_EQ(p.LastBackupAt, "/srv/kv/last_backup_at");
}

TEST(PathsTest, JoinPath) {
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  // "a/../../b" loses "a" with the first "..", and the second has nothing left to cancel, so it
  // stays. Below "/a" the surplus ".." is dropped at the root.
  EXPECT_EQ(JoinPath("a", "../../b"), "../b");
  EXPECT_EQ(JoinPath("/a", "../../b"), "/b");
  EXPECT_EQ(JoinPath("", ""), ".");
  EXPECT_EQ(JoinPath(".", "x"), "x");
}

TEST(PathsTest, EnsureCreatesLogsAndParents) {
  kv::testing::TempDir dir;
  EnvVar data_dir(kDataDirEnv, dir.Join("a/b").c_str());
  Paths p = Resolve();
  ASSERT_TRUE(p.Ensure());
  struct stat st;
  ASSERT_EQ(::stat(p.Logs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p.Root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call finds the folders in place and must succeed as well.
  EXPECT_TRUE(p.Ensure());

  platform::testing::FaultInjectingFileSystem faulty;
  faulty.FailNth(platform::testing::FsOp::kMakeFolders, 1);
  // The injected fault stops Ensure before the privacy check, so its error comes back unchanged.
  auto failed = p.Ensure(faulty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "injected fault: 指定されたデバイスに書き込めません。");
}

// A data directory that another user owns or may write to is refused, whoever
// made it; ownership cases need root.
TEST(PathsTest, EnsureRefusesADataDirectoryThatIsNotPrivate) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // -1: this process's user
    bool ok;
  } cases[] = {
      {"private", 0700, static_cast<uid_t>(-1), true},
      {"readable by all", 0755, static_cast<uid_t>(-1), true},
      {"writable by all", 0777, static_cast<uid_t>(-1), false},
      {"writable by the group", 0770, static_cast<uid_t>(-1), false},
      {"sticky and writable by all", 01777, static_cast<uid_t>(-1), false},
      {"another user's", 0700, 4242, false},
      {"root's", 0755, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so these cases are skipped otherwise and the
    // remaining ones still run.
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;
    kv::testing::TempDir dir;
    const std::string root = dir.Join("Kelvora");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // The mode is set separately because mkdir applies the umask: with 022, a requested 0777 would
    // become 0755 and the case would test nothing.
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(root.c_str(), c.owner, 0), 0);
    }
    EnvVar data_dir(kDataDirEnv, root.c_str());
    auto ensured = Resolve().Ensure();
    EXPECT_EQ(static_cast<bool>(ensured), c.ok);
    // The error is read only when there is one; if the call wrongly succeeds, the check above has
    // already recorded it.
    if (!c.ok && !ensured) {
      EXPECT_TRUE(ensured.error().Is(ErrDataDirNotPrivate));
      EXPECT_NE(ensured.error().message().find(root), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kv::appdata
