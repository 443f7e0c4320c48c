/*
 * Checks the path helpers against real files. Each fixture test lays out its own temporary folder,
 * calls a helper and checks the value, or the kind of error for a missing or blocked path. The
 * path cleaning table compares text only, so it needs no fixture.
 */
#include "internal/base/native_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace kv {
namespace {

class NativeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  static int Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so a folder compares equal to a plain 0700.
    return st.st_mode & 07777;
  }
  testing::TempDir temp_;
  std::string dir_;
};

TEST_F(NativeFileTest, MakeDirsIgnoresTheUmask) {
  std::filesystem::create_directory(dir_ + "/existing");
  // create_directory is subject to the umask, so the mode that must survive is set explicitly.
  chmod((dir_ + "/existing").c_str(), 0755);
  mode_t old = umask(0);
  ASSERT_TRUE(MakeDirs(dir_ + "/existing/a/b/", 0700));
  umask(old);
  EXPECT_EQ(Mode(dir_ + "/existing"), 0755);  // left as it was
  EXPECT_EQ(Mode(dir_ + "/existing/a"), 0700);
  EXPECT_EQ(Mode(dir_ + "/existing/a/b"), 0700);
  EXPECT_TRUE(MakeDirs(dir_ + "/existing/a/b", 0700));  // again: nothing to do

  std::ofstream(dir_ + "/file") << "x";
  auto blocked = MakeDirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Has(std::errc::not_a_directory));
}

TEST_F(NativeFileTest, ReadWholeFile) {
  // The length is given because the text holds a zero byte, which would otherwise end it after the
  // a.
  std::ofstream(dir_ + "/data", std::ios::binary) << std::string("a\0b\n\n", 5);
  auto data = ReadWholeFile(dir_ + "/data");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (Bytes{'a', 0, 'b', '\n', '\n'}));  // nothing trimmed
  auto missing = ReadWholeFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(NativeFileTest, ListFileNamesSortsAndSkipsFolders) {
  // Created out of order, so a listing in creation order would fail.
  std::ofstream(dir_ + "/b") << "x";
  std::ofstream(dir_ + "/a") << "x";
  std::filesystem::create_directory(dir_ + "/c");
  auto names = ListFileNames(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto missing = ListFileNames(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(CleanNativePathTest, Lexical) {
  struct Case {
    std::string in, want;
  };
  // In a/../../b the first .. cancels a and the second has nothing left to cancel, so it stays; in
  // /../x the root absorbs it.
  for (const Case& c : std::vector<Case>{{"/a//b/./c/", "/a/b/c"},
                                         {"/a/b/../c", "/a/c"},
                                         {"/../x", "/x"},
                                         {"a/../../b", "../b"},
                                         {"/", "/"},
                                         {"", "."}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanNativePath(c.in), c.want);
  }
}

}  // namespace
}  // namespace kv
