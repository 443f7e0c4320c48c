/*
 * Checks shadow-copy root detection and the two functions that depend on it, using tables of input
 * and expected text. The rows pair shadow roots with ordinary drive paths, since the two differ in
 * whether a trailing backslash survives.
 */
#include "internal/winpath/shadow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::winpath {
namespace {

// Has no trailing separator, so each row adds exactly the ones it is about.
const std::string kRoot = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";

TEST(ShadowTest, IsShadowVolumeRoot) {
  struct Case {
    std::string path;
    bool want;
  };
  // The number must run to the end of the text: 12 passes, while 1a, a missing number and a folder
  // after the number all fail.
  const std::vector<Case> cases = {
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12", true},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\", true},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\/\\", true},
      {"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy12", true},
      {"//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy12", true},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\Users", false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1a", false},
      {"\\Device\\HarddiskVolumeShadowCopy3", false},
      {"C:\\", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsShadowVolumeRoot(c.path), c.want);
  }
}

TEST(ShadowTest, KeepVSSRoot) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {kRoot, kRoot + "\\"},
      {kRoot + "\\", kRoot + "\\"},
      {kRoot + "\\\\\\", kRoot + "\\"},
      {"//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy3//",
       "//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy3\\"},
      {kRoot + "\\Users\\.\\me\\", kRoot + "\\Users\\me"},
      {"C:\\Temp\\", "C:\\Temp"},
      {"C:\\", "C:\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(KeepVSSRoot(c.in), c.out);
  }
}

TEST(ShadowTest, JoinUnder) {
  struct Case {
    std::string root, rel, out;
  };
  const std::vector<Case> cases = {
      {kRoot + "\\", "Users/me", kRoot + "\\Users\\me"},
      {kRoot, "\\Users\\me", kRoot + "\\Users\\me"},
      {kRoot + "\\", ".", kRoot + "\\"},
      {kRoot + "\\", "", kRoot + "\\"},
      {kRoot, "\\\\", kRoot + "\\"},
      {kRoot, "a\\..\\\\b", kRoot + "\\a\\..\\\\b"},
      {"C:\\", "", "C:"},
      {"C:\\", "x", "C:\\x"},
      {"D:\\Backups\\", ".", "D:\\Backups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.rel);
    EXPECT_EQ(JoinUnder(c.root, c.rel), c.out);
  }
}

}  // namespace
}  // namespace kv::winpath
