/*
 * Runs one set of contract tests against the process-wide file system and against a fault injector
 * with no fault armed, so code tested with the injector meets the same behaviour. The parameter
 * supplies a factory, SetUp turns it into fs_, and the tests act through fs_ while checking modes
 * and attributes directly with system calls. Separate tests cover copying between open files and
 * the injector's own counting of calls.
 */
#include "internal/platform/fs/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::platform {
namespace {

using kv::testing::TempDir;
using testing::FaultInjectingFileSystem;
using testing::FsOp;

struct Impl {
  const char* name;
  std::function<std::unique_ptr<FileSystem>()> make;  // null: the process-wide instance
};

// The same contract holds for the Linux stand-in and for the fault injector with no
// fault armed.
class FileSystemConformance : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    // A null factory leaves owned_ empty, and fs_ then points at the shared instance, which the
    // fixture must not delete.
    if (GetParam().make) owned_ = GetParam().make();
    fs_ = owned_ ? owned_.get() : &LocalFileSystem();
  }

  // Goes through CreateExclusive, so it fails when the path already exists and cannot be used to
  // overwrite a file.
  Result<> WriteFile(const std::string& path, std::string_view text, int mode = 0600) {
    KV_ASSIGN_OR_RETURN(auto f, fs_->CreateExclusive(path, mode));
    KV_TRY(f->Write(AsBytes(text)));
    KV_TRY(f->Flush());
    return f->Close();
  }

  std::string Read(const std::string& path) {
    auto data = fs_->ReadFile(path);
    // A failed read comes back as its message in angle brackets, so a failing comparison shows the
    // cause.
    if (!data) return "<" + data.error().message() + ">";
    return std::string(AsString(*data));
  }

  static int Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    // The mask drops the file type bits, leaving the permission bits with setuid, setgid and
    // sticky. A missing path gives -1, which equals no mode.
    return static_cast<int>(st.st_mode & 07777);
  }

  TempDir dir_;
  std::unique_ptr<FileSystem> owned_;
  FileSystem* fs_ = nullptr;
};

TEST_P(FileSystemConformance, CreateWriteReadAndExclusive) {
  const std::string path = dir_.Join("a");
  ASSERT_TRUE(WriteFile(path, "hello", 0640));
  EXPECT_EQ(Read(path), "hello");
  // The mode given at creation passes through the process umask: 0640 survives the common 022 but
  // would become 0600 under 077.
  EXPECT_EQ(Mode(path), 0640);

  auto again = fs_->CreateExclusive(path, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(Win32CodeOf(again.error()), ERROR_FILE_EXISTS);
  // The refused creation must not have truncated the first file.
  EXPECT_EQ(Read(path), "hello");

  auto missing = fs_->ReadFile(dir_.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.Join("none") + ": 指定されたファイルが見つかりません。");
}

TEST_P(FileSystemConformance, FileHandleAfterClose) {
  auto f = fs_->CreateExclusive(dir_.Join("f"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->SetPermission(0644));
  EXPECT_EQ(Mode(dir_.Join("f")), 0644);
  ASSERT_TRUE((*f)->Close());
  auto w = (*f)->Write(AsBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(Win32CodeOf(w.error()), ERROR_INVALID_HANDLE);
}

TEST_P(FileSystemConformance, MakeFolders) {
  const std::string deep = dir_.Join("x/y/z");
  ASSERT_TRUE(fs_->MakeFolders(deep, 0700));
  EXPECT_EQ(Mode(dir_.Join("x")), 0700);
  EXPECT_EQ(Mode(deep), 0700);
  EXPECT_TRUE(fs_->MakeFolders(deep, 0700));  // existing is success
  EXPECT_TRUE(fs_->FlushFolder(deep));

  ASSERT_TRUE(WriteFile(dir_.Join("file"), "x"));
  // The prefix "file" exists but is no folder, so the walk stops there and never tries "sub".
  auto blocked = fs_->MakeFolders(dir_.Join("file/sub"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(Win32CodeOf(blocked.error()), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs_->FlushFolder(dir_.Join("gone")));
}

TEST_P(FileSystemConformance, RenameAndRemove) {
  const std::string a = dir_.Join("a"), b = dir_.Join("b"), c = dir_.Join("c");
  ASSERT_TRUE(WriteFile(a, "new"));
  ASSERT_TRUE(WriteFile(b, "old"));
  ASSERT_TRUE(fs_->Rename(a, b));
  EXPECT_EQ(Read(b), "new");
  EXPECT_TRUE(IsNotFound(fs_->ReadFile(a).error()));

  ASSERT_TRUE(WriteFile(c, "other"));
  // Both names exist here, so the refusal must leave both contents alone; a was renamed away above
  // and is free for the second try.
  auto refused = fs_->RenameNoReplace(c, b);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsExist(refused.error()));
  EXPECT_EQ(Win32CodeOf(refused.error()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Read(b), "new");
  EXPECT_EQ(Read(c), "other");
  ASSERT_TRUE(fs_->RenameNoReplace(c, a));
  EXPECT_EQ(Read(a), "other");

  ASSERT_TRUE(fs_->Remove(a));
  auto again = fs_->Remove(a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotFound(again.error()));
  EXPECT_TRUE(IsNotFound(fs_->Rename(a, c).error()));
}

TEST_P(FileSystemConformance, Attributes) {
  const std::string f = dir_.Join("f");
  ASSERT_TRUE(WriteFile(f, "x"));
  EXPECT_EQ(fs_->GetAttributes(f).value(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(fs_->GetAttributes(dir_.path()).value(), FILE_ATTRIBUTE_DIRECTORY);

  struct Case {
    std::uint32_t set;
    std::uint32_t got;
    int mode;
  };
  // The cases run in order on the same file, and each replaces the whole word. READONLY with
  // SYSTEM is 0x1 | 0x4 = 0x5 and takes 0600 to 0400; the NORMAL case after it must give the
  // owner's write bit back.
  const std::vector<Case> cases = {
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, 0x22, 0600},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, 0x5, 0400},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, 0600},
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, 0400},
      {FILE_ATTRIBUTE_OFFLINE, FILE_ATTRIBUTE_OFFLINE, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(fs_->SetAttributes(f, c.set));
    EXPECT_EQ(fs_->GetAttributes(f).value(), c.got);
    EXPECT_EQ(Mode(f), c.mode);
  }
  std::uint8_t word[4] = {};
  // Reads the stored word past the interface to pin its format: OFFLINE from the last case is
  // 0x1000, kept as the bytes 00 10 00 00.
  ASSERT_EQ(::getxattr(f.c_str(), kAttributesXattr, word, sizeof word), 4);
  EXPECT_EQ(GetLE32(word), FILE_ATTRIBUTE_OFFLINE);

  auto missing = fs_->SetAttributes(dir_.Join("none"), FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // A final link is the link's own business: what it points to is never changed.
  const std::string target = dir_.Join("target");
  ASSERT_TRUE(WriteFile(target, "t"));
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = dir_.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Success is expected although nothing changes; the checks below show that the target kept its
  // mode and gained no stored word.
  EXPECT_TRUE(fs_->SetAttributes(link, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Mode(target), 0644);
  EXPECT_LT(::getxattr(target.c_str(), kAttributesXattr, word, sizeof word), 0);
  EXPECT_EQ(fs_->GetAttributes(target).value(), FILE_ATTRIBUTE_NORMAL);
}

TEST_P(FileSystemConformance, BackupPrivilegeAsRoot) {
  // Other users normally lack the capability and would get ERROR_NOT_ALL_ASSIGNED, so the test is
  // skipped for them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(fs_->EnableBackupPrivilege().value(), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    All, FileSystemConformance,
    ::testing::Values(Impl{"linux", nullptr},
                      Impl{"fault_injector",
                           [] { return std::make_unique<FaultInjectingFileSystem>(); }}),
    [](const ::testing::TestParamInfo<Impl>& info) { return std::string(info.param.name); });

// WriteFrom copies a range of another open file, also from a memory file system
// (where the receiver stages), appending at the current position; 0 at the end of
// the source. A file that cannot do it says so before writing anything.
TEST(WriteFromTest, CopiesARangeOfAnotherFile) {
  TempDir dir;
  std::string content(std::size_t{3} << 20, '\0');
  // The product alone repeats every 256 bytes, which would make all 4096-byte blocks equal. The
  // shifted term makes neighbouring blocks differ (byte 0 is 0, byte 4096 is 1), so a copy from a
  // wrong block offset shows up.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + (i >> 12));
  for (const std::string& base : {dir.path(), std::string("/dev/shm")}) {
    SCOPED_TRACE(base);
    if (!std::filesystem::is_directory(base)) continue;
    // The process id keeps test runs in the shared /dev/shm apart; TempDir does not cover that
    // folder, so the source is removed by hand below.
    const std::string source = base + "/kelvora-writefrom-" + std::to_string(::getpid());
    {
      std::ofstream out(source, std::ios::binary);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string target = dir.Join("copy");
    // The second pass uses the same target name, and CreateExclusive would refuse a leftover;
    // removing a missing file is no error.
    std::filesystem::remove(target);
    auto f = LocalFileSystem().CreateExclusive(target, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(AsBytes("head")));
    auto first = (*f)->WriteFrom(fd, 5, 1 << 20);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, std::uint64_t{1} << 20);
    // Asks for more than is left: 3145728 - 5 - 1048576 = 2097147 bytes remain, and that count
    // must come back.
    auto rest = (*f)->WriteFrom(fd, 5 + *first, content.size());
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, content.size() - 5 - *first);
    auto end = (*f)->WriteFrom(fd, content.size(), 10);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    ASSERT_TRUE((*f)->Close());
    ::close(fd);
    std::filesystem::remove(source);
    auto copied = LocalFileSystem().ReadFile(target);
    ASSERT_TRUE(copied);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(std::string(AsString(*copied)) == "head" + content.substr(5));
  }
  FaultInjectingFileSystem faults;
  auto f = faults.CreateExclusive(dir.Join("faulty"), 0600);
  ASSERT_TRUE(f);
  // The copy left by the loop serves as a valid source, so the refusal comes from the target file
  // and not from a bad descriptor.
  const int fd = ::open(dir.Join("copy").c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = (*f)->WriteFrom(fd, 0, 10);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Win32CodeOf(refused.error()), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE((*f)->Close());
  // Nothing was written before the refusal, so a caller can fall back to its own copy from the
  // same position.
  EXPECT_EQ(std::filesystem::file_size(dir.Join("faulty")), 0u);
}

TEST(FaultInjectingFileSystemTest, FailsTheNthCallOnly) {
  TempDir dir;
  FaultInjectingFileSystem fs;
  fs.FailNth(FsOp::kWrite, 2);
  auto f = fs.CreateExclusive(dir.Join("f"), 0600);
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->Write(AsBytes("a")));
  auto second = (*f)->Write(AsBytes("b"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "injected fault: 指定されたデバイスに書き込めません。");
  EXPECT_TRUE((*f)->Write(AsBytes("c")));
  // The failed call counts too, so three attempts are seen while only two reached the file.
  EXPECT_EQ(fs.Calls(FsOp::kWrite), 3);

  // A failing close still closes the real file.
  fs.FailNth(FsOp::kClose, 1);
  EXPECT_FALSE((*f)->Close());
  // The second close finds no open handle, which shows that the injected failure still released
  // the real descriptor.
  EXPECT_EQ(Win32CodeOf((*f)->Close().error()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(AsString(fs.ReadFile(dir.Join("f")).value()), "ac");

  // A sticky fault goes on failing after the chosen call, until Reset.
  fs.FailNth(FsOp::kRename, 1, Win32Error(ERROR_ACCESS_DENIED), /*sticky=*/true);
  EXPECT_FALSE(fs.Rename(dir.Join("f"), dir.Join("g")));
  EXPECT_FALSE(fs.Rename(dir.Join("f"), dir.Join("g")));
  fs.Reset();
  EXPECT_TRUE(fs.Rename(dir.Join("f"), dir.Join("g")));
  // Reset clears the counters as well: the two refused renames are forgotten and only the last one
  // counts.
  EXPECT_EQ(fs.Calls(FsOp::kRename), 1);
}

}  // namespace
}  // namespace kv::platform
