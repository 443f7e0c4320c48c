/*
 * Checks the lock-file mutexes across processes and within one, then the in-memory fake under
 * similar rules. The cross-process cases fork a child that opens the same folder and reports
 * through its exit code what it saw, while the parent keeps or drops its own handle. Each test
 * works in its own temporary directory, so names reused between tests do not collide.
 */
#include "internal/platform/pipe/named_mutex.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/testing/fake_named_mutexes.h"

namespace kv::platform {
namespace {

using kv::testing::TempDir;

// In a forked child, opens `name` through a stand-in on `folder` and exits 10 when
// it existed already, 20 when the child created it, 30 on a failure.
int OpenInChild(const std::string& folder, const std::string& name) {
  // The child inherits the parent's descriptors, but its own open creates a separate open file, so
  // flock still conflicts with a lock the parent holds. _exit skips the destructors and exit
  // handlers copied from the parent; the kernel drops the child's lock.
  pid_t pid = fork();
  if (pid == 0) {
    auto mutexes = NewNamedMutexes(folder);
    auto created = mutexes->CreateMutex(name);
    _exit(!created ? 30 : created->already_existed ? 10 : 20);
  }
  int status = 0;
  // Waiting for the child also ensures that a lock it took is gone before the next step. A child
  // killed by a signal gives -1, which matches no expected code.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NamedMutexTest, SecondOpenSeesTheMutexInOtherProcessesUntilClosed) {
  TempDir dir;
  const std::string folder = dir.Join("locks");
  auto mutexes = NewNamedMutexes(folder);
  auto first = mutexes->CreateMutex("Local\\Kelvora.Helm.UI");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->already_existed);

  EXPECT_EQ(OpenInChild(folder, "Local\\Kelvora.Helm.UI"), 10);
  // The bare name is the same session-local mutex.
  EXPECT_EQ(OpenInChild(folder, "Kelvora.Helm.UI"), 10);
  EXPECT_EQ(OpenInChild(folder, "Local\\Kelvora.Spyglass.UI"), 20);

  // The lock file remains on disk after this, so the 20 that follows shows that the lock decides,
  // not the file.
  first->handle.reset();
  EXPECT_EQ(OpenInChild(folder, "Local\\Kelvora.Helm.UI"), 20);
}

TEST(NamedMutexTest, SecondOpenInTheSameProcessExistsAlready) {
  TempDir dir;
  auto mutexes = NewNamedMutexes(dir.Join("locks"));
  auto first = mutexes->CreateMutex("Local\\A");
  auto second = mutexes->CreateMutex("Local\\A");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->already_existed);
  EXPECT_TRUE(second->already_existed);
  EXPECT_NE(second->handle, nullptr);
  // Closing the handle of the existing mutex leaves the first holder's lock.
  second->handle.reset();
  auto third = mutexes->CreateMutex("Local\\A");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->already_existed);

  struct stat st {};
  ASSERT_EQ(stat(dir.Join("locks").c_str(), &st), 0);
  // The folder did not exist before the first CreateMutex, so this is the mode that call gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(NamedMutexTest, RefusedNames) {
  TempDir dir;
  auto mutexes = NewNamedMutexes(dir.Join("locks"));
  struct Case {
    std::string name;
    std::uint32_t code;
  };
  // The "../x" case is refused for its slash, so a name cannot lead out of the folder. The NUL
  // case needs the length 9, since a plain literal would stop after "Local\a", which is a valid
  // name.
  const std::vector<Case> cases = {
      {"Global\\Kelvora", ERROR_NOT_SUPPORTED},
      {"Local\\", ERROR_INVALID_NAME},
      {"", ERROR_INVALID_NAME},
      {"Local\\a\\b", ERROR_INVALID_NAME},
      {"Local\\../x", ERROR_INVALID_NAME},
      {std::string("Local\\a\0b", 9), ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = mutexes->CreateMutex(c.name);
    ASSERT_FALSE(created);
    EXPECT_EQ(Win32CodeOf(created.error()), c.code);
  }
}

TEST(NamedMutexTest, FolderOpenToOthersIsRefused) {
  TempDir dir;
  const std::string folder = dir.Join("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // mkdir is subject to the umask: under 077 the folder would come out as 0700 and be accepted.
  // chmod makes it 0755 regardless.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  auto created = NewNamedMutexes(folder)->CreateMutex("Local\\A");
  ASSERT_FALSE(created);
  EXPECT_EQ(Win32CodeOf(created.error()), ERROR_ACCESS_DENIED);

  const std::string link = dir.Join("link");
  // The target alone would pass the check, so the refusal comes from the link itself.
  ASSERT_EQ(mkdir(dir.Join("target").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Join("target").c_str(), link.c_str()), 0);
  created = NewNamedMutexes(link)->CreateMutex("Local\\A");
  ASSERT_FALSE(created);
  EXPECT_EQ(Win32CodeOf(created.error()), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace kv::platform

namespace kv::platform {
namespace {

// The fake keeps the same rules as the stand-in where both apply.
TEST(FakeNamedMutexesTest, SecondOpenExistsUntilEveryHandleIsClosed) {
  testing::FakeNamedMutexes mutexes;
  auto first = mutexes.CreateMutex("Local\\Kelvora.Helm.UI");
  auto second = mutexes.CreateMutex("Kelvora.Helm.UI");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->already_existed);
  EXPECT_TRUE(second->already_existed);
  // In the fake the second handle alone now keeps the mutex alive.
  first->handle.reset();
  EXPECT_TRUE(mutexes.Exists("Local\\Kelvora.Helm.UI"));
  second->handle.reset();
  EXPECT_FALSE(mutexes.Exists("Local\\Kelvora.Helm.UI"));
  mutexes.SetError(Win32Error(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(mutexes.CreateMutex("Local\\X"));
  // The two opens and the failed one are counted; Exists and SetError are not.
  EXPECT_EQ(mutexes.calls().size(), 3u);
}

}  // namespace
}  // namespace kv::platform
