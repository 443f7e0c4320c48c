/*
 * Checks the reachability reports and runs a copied program under another uid. The first test
 * moves one folder from 0750 to 0751 and compares the exact messages before and after. The second
 * needs root and contrasts a program in a private folder with its copy in a shared one, judging by
 * child exit codes.
 */
#include "internal/platform/fs/testing/shared_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/testing/temp_dir.h"

namespace kv::platform::testing {
namespace {

TEST(OthersCannotReachTest, NamesTheFolderThatOthersCannotSearch) {
  kv::testing::TempDir dir;
  // The temporary folder starts private, so without this the walk would stop here instead of at
  // closed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string closed = dir.Join("closed"), open = dir.Join("closed/open");
  ASSERT_EQ(::mkdir(closed.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask cuts mkdir's mode; under 077 the folder would be 0700 and the expected text would
  // not match.
  ASSERT_EQ(::chmod(closed.c_str(), 0750), 0);
  ASSERT_TRUE(std::filesystem::copy_file("/bin/true", open + "/program"));

  EXPECT_EQ(OthersCannotReach(dir.path()), "");
  EXPECT_EQ(OthersCannotReach(open + "/program"),
            "other accounts cannot reach " + open + "/program: " + closed + " is mode 0750");
  EXPECT_EQ(OthersCannotReach(closed),
            "other accounts cannot reach " + closed + ": " + closed + " is mode 0750");
  ASSERT_EQ(::chmod(closed.c_str(), 0751), 0);
  EXPECT_EQ(OthersCannotReach(open + "/program"), "");
  EXPECT_EQ(OthersCannotReach(open + "/gone"),
            "other accounts cannot reach " + open + "/gone: " + open + "/gone does not exist");
}

// A program of a private folder runs as another uid once it is copied in.
TEST(SharedDirTest, AnotherUidRunsTheCopiedProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another uid";
  kv::testing::TempDir private_dir;  // mode 0700, as a clone in root's home is
  const std::string program = private_dir.Join("true");
  ASSERT_TRUE(std::filesystem::copy_file("/bin/true", program));
  std::string copy, folder;
  {
    const SharedDir shared;
    ASSERT_EQ(shared.unreachable(), "");
    folder = shared.path();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    copy = shared.CopyProgram(program);
    ASSERT_EQ(copy, shared.Join("true"));
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Exit 99 means the ids could not be changed, 98 that execl returned and so failed; -1 stands
    // for a child that did not exit normally.
    auto run_as_nobody = [](const std::string& binary) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Groups and gid go first, since after giving up uid 0 the process may no longer change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
          ::_exit(99);
        }
        ::execl(binary.c_str(), binary.c_str(), nullptr);
        ::_exit(98);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run_as_nobody(program), 98);  // the private original cannot be reached
    EXPECT_EQ(run_as_nobody(copy), 0);
  }
  // The path was copied out because shared no longer exists here.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace kv::platform::testing
