/*
 * Checks the file helpers against a real temporary folder, partly through a file system that fails
 * a chosen call and counts the calls made. A typical test injects one fault, then looks at three
 * things: the error returned, what the target holds, and whether a temporary file was left. The
 * call counts prove steps that the disk cannot show, such as flushing and closing. Tests without a
 * fault use the overloads that take the local file system.
 */
#include "internal/appdata/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::appdata {
namespace {

using platform::testing::FaultInjectingFileSystem;
using platform::testing::FsOp;
using platform::testing::FsOpName;

// Each test gets its own folder in dir_. The helpers look at the disk directly and not through the
// code under test, so a fault injected there cannot distort what they report.
class FilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A file that cannot be opened reads as "<missing>", which keeps it apart from an empty file,
  // whose text is "".
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mask 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file
  // type. A failed stat gives -1, which equals no mode.
  static int Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
  // Names in `folder` that start with the temporary prefix.
  static std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> out;
    // With the error code a folder that cannot be listed gives an empty result instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(kTempPrefix)) out.push_back(name);
    }
    return out;
  }

  kv::testing::TempDir dir_;
};

// Fails each step up to the rename in turn, once over an existing target and once without one: 7
// steps by 2 states make 14 rounds.
TEST_F(FilesTest, AtomicWriteFaultAtEachStepLeavesTargetUnchanged) {
  const std::vector<FsOp> steps = {FsOp::kMakeFolders, FsOp::kCreate, FsOp::kSetPermission,
                                   FsOp::kWrite,       FsOp::kFlush,  FsOp::kClose,
                                   FsOp::kRename};
  for (bool existing : {true, false}) {
    for (FsOp step : steps) {
      SCOPED_TRACE(std::string(FsOpName(step)) + (existing ? ", existing target" : ", new"));
      const std::string target = Path("target");
      // The rounds share one folder and one target name, so the file from the round before has to
      // go first.
      std::filesystem::remove(target);
      if (existing) Put(target, "old");
      FaultInjectingFileSystem fs;
      fs.FailNth(step, 1);
      auto r = AtomicWrite(target, AsBytes("new content"), 0600, fs);
      ASSERT_FALSE(r);
      // The same text is expected for each step, which shows that the injected error is passed on
      // and not hidden by a later close or removal.
      EXPECT_EQ(r.error().message(), "injected fault: 指定されたデバイスに書き込めません。");
      EXPECT_EQ(Get(target), existing ? "old" : "<missing>");
      EXPECT_TRUE(Leftovers(dir_.path()).empty());
      // Nothing is written after a failed permission change, nothing flushed after
      // a failed write, and the file is closed in every case once it was created.
      if (step == FsOp::kSetPermission) {
        EXPECT_EQ(fs.Calls(FsOp::kWrite), 0);
      }
      if (step == FsOp::kWrite) {
        EXPECT_EQ(fs.Calls(FsOp::kFlush), 0);
      }
      // When making the folder or creating the file fails, there is no open file to close, so
      // those two steps are left out.
      if (step != FsOp::kMakeFolders && step != FsOp::kCreate) {
        EXPECT_EQ(fs.Calls(FsOp::kClose), 1);
      }
    }
  }
}

TEST_F(FilesTest, AtomicWriteReplacesAndFlushesFolder) {
  const std::string target = Path("sub/dir/settings.json");
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(AtomicWrite(target, AsBytes("one"), 0640, fs));
  EXPECT_EQ(Get(target), "one");
  // 0640 differs from the 0600 that the temporary file is created with, so this passes only if the
  // permission was changed afterwards.
  EXPECT_EQ(Mode(target), 0640);
  EXPECT_EQ(Mode(Path("sub")), 0700);
  EXPECT_EQ(Mode(Path("sub/dir")), 0700);
  EXPECT_EQ(fs.Calls(FsOp::kFlush), 1);
  EXPECT_EQ(fs.Calls(FsOp::kFlushFolder), 1);
  // The second write goes over a file with mode 0640. The result has 0600 because the new file
  // brings its own mode and takes none from the old one.
  ASSERT_TRUE(AtomicWrite(target, AsBytes("two"), 0600));
  EXPECT_EQ(Get(target), "two");
  EXPECT_EQ(Mode(target), 0600);
  EXPECT_TRUE(Leftovers(Path("sub/dir")).empty());
}

TEST_F(FilesTest, AtomicWriteFolderFlushFailureIsReportedAfterRename) {
  const std::string target = Path("t");
  Put(target, "old");
  FaultInjectingFileSystem fs;
  fs.FailNth(FsOp::kFlushFolder, 1);
  // The call fails although the new content is in place, so a caller cannot take an error as proof
  // that the old content is still there.
  EXPECT_FALSE(AtomicWrite(target, AsBytes("new"), 0600, fs));
  EXPECT_EQ(Get(target), "new");
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

TEST_F(FilesTest, AtomicWriteRealRenameFailureRemovesTemporary) {
  // A non-empty folder at the target cannot be replaced by a file.
  const std::string target = Path("busy");
  std::filesystem::create_directories(target + "/inner");
  auto r = AtomicWrite(target, AsBytes("x"), 0600);
  ASSERT_FALSE(r);
  // The prefix shows that the error comes from the rename and not from the removal of the
  // temporary file that follows it.
  EXPECT_TRUE(r.error().message().starts_with("rename "));
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(target + "/inner"));
}

TEST_F(FilesTest, AtomicWriteRetriesTakenTemporaryName) {
  FaultInjectingFileSystem fs;
  // The error has to be one that IsExist recognizes. Another error would end the loop in WriteTemp
  // at once, with a single create call.
  fs.FailNth(FsOp::kCreate, 1, platform::Win32Error(platform::ERROR_FILE_EXISTS));
  ASSERT_TRUE(AtomicWrite(Path("t"), AsBytes("x"), 0600, fs));
  EXPECT_EQ(fs.Calls(FsOp::kCreate), 2);
  EXPECT_EQ(Get(Path("t")), "x");
}

TEST_F(FilesTest, AtomicCreate) {
  const std::string target = Path("machine_id");
  ASSERT_TRUE(AtomicCreate(target, AsBytes("first\n"), 0600));
  EXPECT_EQ(Get(target), "first\n");
  EXPECT_EQ(Mode(target), 0600);
  auto again = AtomicCreate(target, AsBytes("second\n"), 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(Get(target), "first\n");
  EXPECT_TRUE(Leftovers(dir_.path()).empty());

  // One fault while the temporary file is filled, one at its flush and one at the final move. In
  // each case the target name must stay unused.
  for (FsOp step : {FsOp::kWrite, FsOp::kFlush, FsOp::kRenameNoReplace}) {
    SCOPED_TRACE(FsOpName(step));
    FaultInjectingFileSystem fs;
    fs.FailNth(step, 1);
    EXPECT_FALSE(AtomicCreate(Path("other"), AsBytes("x"), 0600, fs));
    EXPECT_EQ(Get(Path("other")), "<missing>");
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
  }
}

TEST_F(FilesTest, WriteExclusive) {
  const std::string target = Path("new/slot.json");
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(WriteExclusive(target, AsBytes("{}\n"), 0600, fs));
  EXPECT_EQ(Get(target), "{}\n");
  EXPECT_EQ(Mode(target), 0600);
  EXPECT_EQ(fs.Calls(FsOp::kFlush), 1);
  EXPECT_EQ(fs.Calls(FsOp::kFlushFolder), 1);

  auto existing = WriteExclusive(target, AsBytes("other"), 0600);
  ASSERT_FALSE(existing);
  EXPECT_TRUE(IsExist(existing.error()));
  // Besides matching IsExist, the error carries a Win32 code that callers can read.
  EXPECT_EQ(platform::Win32CodeOf(existing.error()), platform::ERROR_FILE_EXISTS);
  EXPECT_EQ(Get(target), "{}\n");
}

TEST_F(FilesTest, WriteExclusiveKeepsPartFileAfterFailure) {
  for (FsOp step : {FsOp::kWrite, FsOp::kFlush, FsOp::kClose}) {
    SCOPED_TRACE(FsOpName(step));
    // Each step gets its own file name, since the part file of one round would make the next one
    // fail with the file-exists error.
    const std::string target = Path(std::string("part-") + FsOpName(step));
    FaultInjectingFileSystem fs;
    fs.FailNth(step, 1);
    EXPECT_FALSE(WriteExclusive(target, AsBytes("abc"), 0600, fs));
    // Only the presence of the file is checked, as how much of "abc" arrived depends on the step
    // that failed.
    EXPECT_NE(Get(target), "<missing>");
    EXPECT_EQ(fs.Calls(FsOp::kClose), 1);
    EXPECT_EQ(fs.Calls(FsOp::kFlushFolder), 0);
  }
}

TEST_F(FilesTest, ReadTrimmed) {
  struct Case {
    std::string content;
    std::string text;  // empty: "empty file"
  };
  // Trimming works from the end and stops at the first other character. A tab is such a character,
  // so "abc \t\r\n" keeps its blank and tab. Leading blanks and inner line feeds stay.
  const std::vector<Case> cases = {
      {"abc \t\r\n", "abc \t"},
      {"abc", "abc"},
      {"\t abc\n", "\t abc"},
      {"a\r\n\r\n  ", "a"},
      {"line1\nline2\n", "line1\nline2"},
      {" \r\n \n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(Path("f"), c.content);
    auto r = ReadTrimmed(Path("f"));
    if (c.text.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "empty file");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.text);
    }
  }
  auto missing = ReadTrimmed(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace kv::appdata
