/*
 * Checks the attribute mask on its own as a table, then Set on real files in a temporary
 * directory. The outcome is read back past the code under test, from the extended attribute that
 * stores the bits and from the file's mode. Windows paths resolve through a machine description
 * that maps C: to that directory.
 */
#include "internal/winattr/winattr.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"

namespace kv::winattr {
namespace {

TEST(WinattrTest, SanitizeForSet) {
  struct Case {
    std::uint32_t in;
    std::uint32_t out;
  };
  const std::vector<Case> cases = {
      {0x0, 0x0},                                             // nothing
      {0x80, 0x80},                                           // NORMAL alone
      {0x81, 0x1},                                            // NORMAL and READONLY: READONLY only
      {0x12, 0x2},                                            // DIRECTORY and HIDDEN: HIDDEN only
      {0x10, 0x0},                                            // DIRECTORY alone
      {0x90, 0x80},                                           // DIRECTORY and NORMAL
      {0xFFFFFFFF, 0x3127}, {0x3127, 0x3127}, {0x4A00, 0x0},  // ENCRYPTED, COMPRESSED, SPARSE
      {0x4020, 0x20},                                         // ENCRYPTED and ARCHIVE
      {0x2000, 0x2000},                                       // NOT_CONTENT_INDEXED
      {0x1100, 0x1100},                                       // OFFLINE and TEMPORARY
      {0x8, 0x0},                                             // an undefined bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeForSet(c.in), c.out);
  }
}

class WinattrSetTest : public ::testing::Test {
 protected:
  // C: is the only drive, so any other letter fails in the path conversion.
  void SetUp() override {
    platform::DriveLetter c;
    c.letter = 'C';
    c.root = dir_.path();
    machine_.letters = {c};
  }

  std::string NewFile(const std::string& name) {
    const std::string path = dir_.Join(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the file exists before
    // its mode is set.
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), 0644);
    return path;
  }
  // Reads the four stored bytes as little-endian. A missing or wrongly sized attribute gives
  // 0xDEADBEEF, which no case expects, so it shows up as a mismatch.
  static std::uint32_t Stored(const std::string& path) {
    std::uint8_t word[4] = {};
    if (::getxattr(path.c_str(), platform::kAttributesXattr, word, sizeof word) != 4) {
      return 0xDEADBEEF;
    }
    return GetLE32(word);
  }
  // Looks at the mode bits instead of trying to write, so the answer doesn't depend on the user
  // who runs the test.
  static bool Writable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
  }

  kv::testing::TempDir dir_;
  platform::MachineDescription machine_;
};

TEST_F(WinattrSetTest, AppliesSanitizedAttributes) {
  struct Case {
    std::uint32_t in;
    std::uint32_t applied;
    bool writable;
  };
  // When masking leaves 0, Set applies NORMAL (0x80), as for 0x0 and 0x10. The file loses its
  // write bits exactly when READONLY (0x1) survives: 0xFFFFFFFF becomes 0x3127, which contains it.
  const std::vector<Case> cases = {
      {0x0, 0x80, true},  {0x80, 0x80, true},          {0x81, 0x1, false}, {0x12, 0x2, true},
      {0x10, 0x80, true}, {0xFFFFFFFF, 0x3127, false}, {0x20, 0x20, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A new file per case, f0 to f6, keeps a read-only result from affecting the next one.
    const std::string path = NewFile("f" + std::to_string(n++));
    ASSERT_TRUE(Set(path, c.in));
    EXPECT_EQ(Stored(path), c.applied);
    EXPECT_EQ(Writable(path), c.writable);
  }
}

TEST_F(WinattrSetTest, WindowsPathAndErrors) {
  const std::string path = NewFile("sub/file.txt");
  ASSERT_TRUE(Set("C:\\sub\\file.txt", 0x2, platform::LocalFileSystem(), machine_));
  EXPECT_EQ(Stored(path), 0x2u);
  ASSERT_TRUE(Set("C:\\sub\\file.txt", 0x1, platform::LocalFileSystem(), machine_));
  EXPECT_FALSE(Writable(path));
  // Clearing READONLY makes the file writable again.
  ASSERT_TRUE(Set("c:/sub/file.txt", 0x80, platform::LocalFileSystem(), machine_));
  EXPECT_TRUE(Writable(path));
  EXPECT_EQ(Stored(path), 0x80u);

  struct Case {
    std::string path;
    std::string error;
  };
  // An unknown drive fails in the conversion and a missing file in the system call, yet both carry
  // the same prefix. The explicit length 17 keeps the NUL and the "x" after it; the part before
  // the NUL names an existing file, so the error can only come from the NUL check.
  const std::vector<Case> cases = {
      {"C:\\missing.txt", "SetFileAttributes: 指定されたファイルが見つかりません。"},
      {"Q:\\file.txt", "SetFileAttributes: 指定されたパスが見つかりません。"},
      {dir_.Join("missing"), "SetFileAttributes: 指定されたファイルが見つかりません。"},
      {std::string("C:\\sub\\file.txt\0x", 17), "パラメーターが間違っています。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Set(c.path, 0x2, platform::LocalFileSystem(), machine_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The added context must not hide the kind of the error from IsNotFound.
  EXPECT_TRUE(IsNotFound(Set("C:\\missing.txt", 0, platform::LocalFileSystem(), machine_).error()));
}

}  // namespace
}  // namespace kv::winattr
