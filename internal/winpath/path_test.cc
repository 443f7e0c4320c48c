/*
 * Checks the path rules with tables of literal cases, one table per test. Each loop names its
 * input through SCOPED_TRACE, so a failure shows which row broke. Most checks are EXPECTs, which
 * let the remaining rows run; the Rel loop also asserts, because it goes on to read either the
 * error or the value. The literals are C++ escaped, so four backslashes in the source are the two
 * that open a UNC path.
 */
#include "internal/winpath/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::winpath {
namespace {

TEST(PathTest, VolumeNameAndAbs) {
  // The volume is expected as typed, so //nas/share keeps its forward slashes. A path can have a
  // volume and still not be absolute, as C: and C:x show.
  struct Case {
    std::string path, volume;
    bool unc, abs;
  };
  const std::vector<Case> cases = {
      {"C:\\Users", "C:", false, true},
      {"c:/data", "c:", false, true},
      {"C:", "C:", false, false},
      {"C:x", "C:", false, false},
      {"D:\\", "D:", false, true},
      {"\\\\nas\\share\\dir", "\\\\nas\\share", true, true},
      {"//nas/share", "//nas/share", true, true},
      {"\\\\nas\\share", "\\\\nas\\share", true, true},
      {"\\\\nas", "", false, false},
      {"\\\\nas\\", "", false, false},
      {"\\\\nas\\\\share", "", false, false},
      {"\\\\\\nas\\share", "", false, false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", "\\\\?\\GLOBALROOT", true, true},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0", true, true},
      {"\\Windows", "", false, false},
      {"Data", "", false, false},
      {"1:\\x", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VolumeName(c.path), c.volume);
    EXPECT_EQ(IsUNC(c.path), c.unc);
    EXPECT_EQ(IsAbs(c.path), c.abs);
  }
}

TEST(PathTest, Clean) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"C:", "C:."},
      {"c:", "c:."},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"C:\\Temp\\", "C:\\Temp"},
      {"C:/Users//me/./docs/", "C:\\Users\\me\\docs"},
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"e:\\data\\..\\x", "e:\\x"},
      {"e:.", "e:."},
      {"C:x\\..", "C:."},
      {"C:..\\x", "C:..\\x"},
      {"\\\\nas\\share", "\\\\nas\\share"},
      {"\\\\nas\\share\\", "\\\\nas\\share\\"},
      {"//nas/share/dir/../x/", "\\\\nas\\share\\x"},
      {"\\\\nas\\share\\..", "\\\\nas\\share\\"},
      {"\\\\nas", "\\nas"},
      {"\\Windows\\.\\Temp", "\\Windows\\Temp"},
      {"\\..", "\\"},
      {"relative\\dir", "relative\\dir"},
      {"a\\..", "."},
      {"a\\..\\..\\b", "..\\b"},
      {"..\\..\\a\\..", "..\\.."},
      {"a\\..\\c:x", ".\\c:x"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\Users\\..\\x",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.out);
    // A second pass must change nothing. The least obvious row is .\c:x, where the dot is dropped
    // as an element and then put back because c:x would again come first.
    EXPECT_EQ(Clean(Clean(c.in)), c.out) << "clean is not idempotent";
  }
}

TEST(PathTest, Join) {
  struct Case {
    std::string a, b, out;
  };
  const std::vector<Case> cases = {
      {"C:\\", "Users", "C:\\Users"},
      {"C:\\Users\\", "\\me", "C:\\Users\\me"},
      {"C:", "x", "C:x"},
      {"\\\\nas\\share", "dir", "\\\\nas\\share\\dir"},
      {"D:\\Backups", "..\\x", "D:\\x"},
      {"", "a/b", "a\\b"},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(Join(c.a, c.b), c.out);
  }
}

TEST(PathTest, Rel) {
  struct Case {
    std::string base, target, out;  // empty out: must fail
  };
  // C:\a\b to C:\a\c shares one element, so one ".." leaves b and c is appended. The row from ..\a
  // to b fails because the base's ".." is not shared.
  const std::vector<Case> cases = {
      {"C:\\", "C:\\Users\\me", "Users\\me"},
      {"C:\\", "C:\\", "."},
      {"c:\\", "C:\\", "."},
      {"C:\\", "c:\\Users", "Users"},
      {"C:\\Users\\ME", "c:\\users\\me\\docs", "docs"},
      {"C:\\a\\b", "C:\\a\\c", "..\\c"},
      {"\\\\nas\\share\\", "\\\\NAS\\share\\dir", "dir"},
      {"a", "b", "..\\b"},
      {".", "a\\b", "a\\b"},
      {"C:\\", "D:\\x", ""},
      {"C:\\", "x", ""},
      {"..\\a", "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    auto r = Rel(c.base, c.target);
    if (c.out.empty()) {
      // Asserted because the next check reads the error. A failed assertion ends the whole test,
      // so later rows are not run.
      ASSERT_FALSE(r);
      // The message carries the cleaned paths, not the ones passed in, with the target first.
      EXPECT_EQ(r.error().message(),
                "Rel: can't make " + Clean(c.target) + " relative to " + Clean(c.base));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(PathTest, Ext) {
  struct Case {
    std::string path, ext;
  };
  // Either separator ends the search, so the dot in the folder name Tools.exe does not count. The
  // dot belongs to the extension, which is why "run." gives "." and not an empty text.
  const std::vector<Case> cases = {
      {"C:\\Tools\\run.EXE", ".EXE"},
      {"C:\\Tools\\run.tar.gz", ".gz"},
      {"C:\\Tools.exe\\run", ""},
      {"C:/Tools.exe/run", ""},
      {"run.", "."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Ext(c.path), c.ext);
  }
}

}  // namespace
}  // namespace kv::winpath
