/*
 * Runs Init against a temporary folder with a fake clock and a fixed random source, so that IDs,
 * timestamps and waiting times can be checked exactly. Most cases plant a repository.json in some
 * state (absent, cut off, empty, complete or unsupported), call Init, and then compare the
 * returned record, the files on disk and the fake time that passed. The fixture's clock keeps its
 * time and sleep count across the calls of one test. Two tests fork real processes, for a
 * file-size limit and for a creation race. The last one drives writeNewFile and syncFile directly.
 */
#include "internal/repository/init.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/repository/new_file.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

// A fake clock that runs `hook` before each sleep and counts the sleeps.
class HookClock : public FakeClock {
 public:
  // This instant is 2023-11-14T22:13:20.12Z, the created_at value that the creation test expects.
  HookClock() : FakeClock(Time::FromUnix(1700000000, 120000000)) {}
  std::function<void()> hook;
  int sleeps = 0;
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    ++sleeps;
    // The count is raised first, so a hook that tests sleeps == 3 acts during the third sleep,
    // before that sleep returns to Init.
    if (hook) hook();
    return FakeClock::Sleep(d, stop);
  }
};

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the next call reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // 0 matches none of the modes the tests expect, so a missing path fails the comparison.
  if (stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits: a folder's 040700 becomes 0700.
  return st.st_mode & 0777;
}

// A complete record whose ID and write mode both differ from what Init creates by default here,
// which shows whether a result was read or newly made.
const char kMutableRepo[] =
    "{\n"
    "  \"repository_id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\n"
    "  \"format_version\": 1,\n"
    "  \"created_at\": \"2020-01-02T03:04:05Z\",\n"
    "  \"write_mode\": \"mutable\"\n"
    "}\n";

class InitTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path(); }
  Result<Info> RunInit(std::string_view mode) { return Init(root(), mode, clock_, random_); }

  kv::testing::TempDir dir_;
  HookClock clock_;
  FixedRandom random_{0};
};

TEST_F(InitTest, CreatesRepositoryWithEmptyMode) {
  auto info = RunInit("");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->WriteMode, "append_only");
  // The ID comes from the bytes 00 to 0f with the version and variant bits of a random UUID set:
  // 06 becomes 46 and 08 becomes 88. The fraction .12 has no trailing zeros.
  EXPECT_EQ(ReadText(InfoPath(root())),
            "{\n"
            "  \"repository_id\": \"00010203-0405-4607-8809-0a0b0c0d0e0f\",\n"
            "  \"format_version\": 1,\n"
            "  \"created_at\": \"2023-11-14T22:13:20.12Z\",\n"
            "  \"write_mode\": \"append_only\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(InfoPath(root())), 0600u);
  for (const char* d : {"objects", "temp", "machines", ".tmp"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(ModeOf(root() + "/" + d), 0700u);
  }
  // Opening again returns the same record and rewrites nothing.
  auto again = RunInit("mutable");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *info);
}

TEST_F(InitTest, StoredModeWinsAndUnknownModeOnlyFailsOnCreation) {
  auto bad_new = RunInit("readonly");
  ASSERT_FALSE(bad_new.has_value());
  EXPECT_EQ(bad_new.error().message(), "invalid write mode");
  // A refused mode leaves nothing behind, not even the layout folders.
  EXPECT_TRUE(std::filesystem::is_empty(root()));

  WriteText(InfoPath(root()), kMutableRepo);
  // "readonly", refused above, is accepted now because the stored mode is used and the argument
  // has no effect.
  for (const char* mode : {"append_only", "readonly", ""}) {
    SCOPED_TRACE(mode);
    auto info = RunInit(mode);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->WriteMode, "mutable");
    EXPECT_EQ(info->RepositoryID, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  }
  EXPECT_EQ(ReadText(InfoPath(root())), kMutableRepo);
}

TEST_F(InitTest, UndecodableFileIsWaitedForThenFails) {
  WriteText(InfoPath(root()), "{\n  \"repository_id\": \"3f25");
  // Supplies the decoding error that Init must append to its own message, so the test does not fix
  // that wording.
  auto loaded = LoadInfo(root());
  ASSERT_FALSE(loaded.has_value());
  const Time start = clock_.Now();
  auto info = RunInit("");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(),
            "repository initialization did not complete: " + loaded.error().message());
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(5));
  // The wait may overshoot its five seconds by less than 100 ms. All of it is fake time.
  EXPECT_LT(clock_.Now() - start, std::chrono::milliseconds(5100));
}

// An empty repository.json (left by a creator that stopped before writing it) is
// waited for like any unfinished one, then replaced by a complete one that every
// later Init returns.
TEST_F(InitTest, EmptyInfoIsRepairedAfterTheWait) {
  WriteText(InfoPath(root()), "");
  const Time start = clock_.Now();
  auto info = RunInit("");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ReadText(InfoPath(root())), EncodeInfo(*info));
  EXPECT_EQ(ModeOf(InfoPath(root())), 0600u);
  // The repair must not leave a temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(root() + "/.tmp"));
  auto again = RunInit("");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *info);
}

// A repository whose repository.json went missing keeps its identity: Init does
// not make a new ID over its objects or machines.
TEST_F(InitTest, MissingInfoOverARepositoryTreeIsRefused) {
  for (const char* dir : {"objects", "machines"}) {
    SCOPED_TRACE(dir);
    // A new folder for each pass shows that either directory alone is enough for the refusal.
    kv::testing::TempDir scratch;
    ASSERT_TRUE(MakeDirs(scratch.path() + "/" + dir, 0700).has_value());
    auto info = Init(scratch.path(), "", clock_, random_);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().Is(ErrInfoMissing)) << info.error().message();
    EXPECT_FALSE(std::filesystem::exists(InfoPath(scratch.path())));
  }
}

// A write that fails half-way (here: no room for a single byte) leaves no
// repository.json at all, so the next Init creates the repository normally.
TEST_F(InitTest, FailedWriteLeavesNoInfoBehind) {
  // The size limit applies to a whole process, so a child takes it and the parent can still write
  // afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
    // child. A limit of 0 makes the first byte fail.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The exit code carries the outcome: 0 for the expected error, 1 if Init succeeded, 2 for
    // another error. _exit skips the destructors and exit handlers that the child shares with the
    // parent.
    auto info = Init(root(), "", clock_, random_);
    ::_exit(info.has_value() ? 1 : (info.error().Has(std::errc::file_too_large) ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(InfoPath(root())));
  auto info = RunInit("");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // No unfinished file was found, so there was nothing to wait for.
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(InitTest, WaitsForAConcurrentCreatorToFinish) {
  WriteText(InfoPath(root()), "{\n  \"repository_id\": ");
  clock_.hook = [&] {
    // The file is completed during the third sleep and the read after it succeeds, hence exactly
    // three sleeps.
    if (clock_.sleeps == 3) WriteText(InfoPath(root()), kMutableRepo);
  };
  auto info = RunInit("");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->RepositoryID, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(clock_.sleeps, 3);
  // The process that waited also sees to the layout; it does not rely on the creator for it.
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/objects"));
}

TEST_F(InitTest, InvalidStoredInfoFailsAtOnce) {
  // Both values are unacceptable, and the version is the one reported. The text is complete JSON,
  // so Init does not wait for it to change.
  WriteText(InfoPath(root()), R"({"format_version": 2, "write_mode": "x"})");
  auto info = RunInit("");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "unsupported repository format");
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_FALSE(std::filesystem::exists(root() + "/objects"));
}

TEST_F(InitTest, LayoutFailureIsReturned) {
  WriteText(InfoPath(root()), kMutableRepo);
  WriteText(root() + "/temp", "a file where a folder belongs");
  auto info = RunInit("");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Has(std::errc::not_a_directory)) << info.error().message();
  // The folders are made in order and the first failure stops the work: objects exists, temp
  // fails, machines is never reached.
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/objects"));
  EXPECT_FALSE(std::filesystem::exists(root() + "/machines"));  // not attempted
}

// Several processes create one repository at once: one creator wins and all of
// them return its ID.
TEST(InitRaceTest, ProcessesAgreeOnOneRepositoryID) {
  kv::testing::TempDir dir;
  constexpr int kProcesses = 6;
  // `start` holds the children back until all are forked; `ids` carries one result from each.
  int start[2], ids[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(ids), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      // Blocks until the parent writes. End of file, when the parent has gone, gives exit code 3.
      if (read(start[0], &go, 1) != 1) _exit(3);
      auto info = Init(dir.path(), "");
      std::string line = info ? info->RepositoryID : "error: " + info.error().message();
      line.resize(64, ' ');  // one atomic pipe write per child
      _exit(write(ids[1], line.data(), line.size()) == 64 ? 0 : 2);
    }
    children.push_back(pid);
  }
  close(start[0]);
  // While the parent keeps a write end open, the read loop below would never see end of file.
  close(ids[1]);
  // One byte per child, since each reads exactly one.
  ASSERT_EQ(write(start[1], std::string(kProcesses, 'g').data(), kProcesses), kProcesses);
  close(start[1]);
  // Waiting before reading cannot block the children: six lines of 64 bytes are 384 in total,
  // which fits in the pipe.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> seen;
  char buf[64];
  int lines = 0;
  while (read(ids[0], buf, 64) == 64) {
    std::string id(buf, 64);
    // Removes the padding: a 36-character ID was followed by 28 spaces.
    id.erase(id.find_last_not_of(' ') + 1);
    seen.insert(id);
    ++lines;
  }
  close(ids[0]);
  EXPECT_EQ(lines, kProcesses);
  // An error text from any child would be a second entry here, or fail the comparison with the
  // stored ID.
  ASSERT_EQ(seen.size(), 1u);
  auto stored = LoadInfo(dir.path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*seen.begin(), stored->RepositoryID);
}

TEST(NewFileTest, ExclusiveCreateAndSync) {
  kv::testing::TempDir dir;
  // None of the folders between the temporary one and the file exist yet.
  const std::string path = dir.path() + "/machines/m/generations/g/manifest.json";
  ASSERT_TRUE(writeNewFile(path, AsBytes("first"), 0600).has_value());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/machines/m"), 0700u);
  auto again = writeNewFile(path, AsBytes("second"), 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(ReadText(path), "first");

  EXPECT_TRUE(syncFile(path).has_value());
  auto missing = syncFile(dir.path() + "/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nothing"));
}

}  // namespace
}  // namespace kv::repository
