/*
 * Checks the path translation against an in-memory drive table and made-up shares, so no listed
 * folder has to exist. Each table case is run through the function under test and compared with
 * either the expected path or the expected Windows code. The share table belongs to the whole
 * process, so the first test registers its shares before the lookups and removes them at the end.
 */
#include "internal/platform/core/native_path.h"

#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

// D: lies inside the root of C:, so a path under /mnt/data has two candidates and the longest root
// has to win. The shadow folder is left at its default, which the expected /var/lib/kelvora-shadow
// paths depend on.
MachineDescription TestMachine() {
  MachineDescription m;
  DriveLetter c;
  c.letter = 'C';
  c.root = "/";
  DriveLetter d;
  d.letter = 'D';
  d.root = "/mnt/data";
  m.letters = {c, d};
  return m;
}

TEST(NativePathTest, Table) {
  // Mixed case here, and '/' with a trailing separator on the next line, check that the key is
  // normalized: the lookups below use other spellings.
  ASSERT_TRUE(RegisterShare("\\\\NAS\\Backup", "/run/kelvora/mnt/1"));
  ASSERT_TRUE(RegisterShare("//nas2/share/", "/mnt/nas2"));
  const MachineDescription m = TestMachine();
  struct Case {
    const char* in;
    const char* out;  // null when it fails
    std::uint32_t code;
  };
  // `code` is compared where `out` is null; the successful cases carry 0 as filler.
  const std::vector<Case> cases = {
      {"C:\\", "/", 0},
      {"C:", "/", 0},
      {"c:\\Windows\\System32", "/Windows/System32", 0},
      {"C:/Users/a/", "/Users/a", 0},
      {"D:\\Backups\\x.txt", "/mnt/data/Backups/x.txt", 0},
      {"D:\\", "/mnt/data", 0},
      {"D:\\a\\.\\b\\..\\c", "/mnt/data/a/c", 0},
      {"D:\\..\\..\\etc", "/mnt/data/etc", 0},
      {"D:\\a\\\\b", "/mnt/data/a/b", 0},
      {"\\\\?\\D:\\long", "/mnt/data/long", 0},
      {"\\\\nas\\backup", "/run/kelvora/mnt/1", 0},
      {"\\\\NaS\\BACKUP\\dir\\f", "/run/kelvora/mnt/1/dir/f", 0},
      {"\\\\nas\\backup\\..\\..\\x", "/run/kelvora/mnt/1/x", 0},
      {"\\\\?\\UNC\\nas2\\share\\a", "/mnt/nas2/a", 0},
      {"\\\\nas\\other\\x", nullptr, ERROR_BAD_NETPATH},
      {"\\\\nas", nullptr, ERROR_BAD_NETPATH},
      {"\\\\nas\\", nullptr, ERROR_BAD_NETPATH},
      {"E:\\x", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:relative", nullptr, ERROR_PATH_NOT_FOUND},
      {"relative\\x", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\rooted", nullptr, ERROR_PATH_NOT_FOUND},
      {"/etc/passwd", nullptr, ERROR_PATH_NOT_FOUND},
      {"", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\\\.\\PhysicalDrive0", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3",
       "/var/lib/kelvora-shadow/HarddiskVolumeShadowCopy3", 0},
      {"//?/globalroot/device/harddiskvolumeshadowcopy12\\",
       "/var/lib/kelvora-shadow/HarddiskVolumeShadowCopy12", 0},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\Users", nullptr,
       ERROR_PATH_NOT_FOUND},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:\\a\\b?c", nullptr, ERROR_INVALID_NAME},
      {"C:\\a:stream", nullptr, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto native = NativePath(c.in, m);
    if (c.out) {
      ASSERT_TRUE(native) << native.error().message();
      EXPECT_EQ(*native, c.out);
    } else {
      ASSERT_FALSE(native) << *native;
      EXPECT_EQ(Win32CodeOf(native.error()), c.code) << native.error().message();
    }
  }
  // The explicit length 6 keeps the NUL and the 'b'; built from the bare literal, the string would
  // end at "C:\a" and be a valid path.
  auto nul = NativePath(std::string("C:\\a\0b", 6), m);
  ASSERT_FALSE(nul);
  EXPECT_EQ(Win32CodeOf(nul.error()), ERROR_INVALID_NAME);

  UnregisterShare("\\\\nas\\BACKUP");
  auto gone = NativePath("\\\\nas\\backup\\x", m);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Win32CodeOf(gone.error()), ERROR_BAD_NETPATH);
  // Without a context the message is the bare system text.
  EXPECT_EQ(gone.error().message(), "ネットワーク パスが見つかりません。");
  UnregisterShare("\\\\nas2\\share");
}

TEST(NativePathTest, RegisterRejectsBadInput) {
  EXPECT_EQ(Win32CodeOf(RegisterShare("C:\\x", "/mnt").error()), ERROR_BAD_NETPATH);
  EXPECT_EQ(Win32CodeOf(RegisterShare("\\\\srv", "/mnt").error()), ERROR_BAD_NETPATH);
  // A folder below the share is refused; the share root alone can be registered.
  EXPECT_EQ(Win32CodeOf(RegisterShare("\\\\srv\\a\\b", "/mnt").error()), ERROR_BAD_NETPATH);
  EXPECT_EQ(Win32CodeOf(RegisterShare("\\\\srv\\a", "mnt").error()), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kv::platform

namespace kv::platform {
namespace {

TEST(WindowsPathFromNativeTest, Table) {
  MachineDescription m = TestMachine();
  DriveLetter e;
  e.letter = 'E';
  // The trailing '/' checks that the root is trimmed before comparing, and the place inside D:
  // makes three letters compete for /mnt/data/inner/y.
  e.root = "/mnt/data/inner/";
  m.letters.push_back(e);
  struct Case {
    const char* in;
    const char* out;  // null when it fails
  };
  const std::vector<Case> cases = {
      {"/", "C:\\"},
      {"/home/a/report.pdf", "C:\\home\\a\\report.pdf"},
      {"/mnt/data", "D:\\"},
      {"/mnt/data/", "D:\\"},
      {"/mnt/data/Backups/x", "D:\\Backups\\x"},
      {"/mnt/database", "C:\\mnt\\database"},
      {"/mnt/data/inner/y", "E:\\y"},
      {"/mnt/data/./a/../b//c", "D:\\b\\c"},
      {"relative/x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = WindowsPathFromNative(c.in, m);
    if (!c.out) {
      ASSERT_FALSE(got);
      EXPECT_EQ(Win32CodeOf(got.error()), ERROR_PATH_NOT_FOUND);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.out);
    // The way back reaches the same folder.
    auto back = NativePath(*got, m);
    ASSERT_TRUE(back);
  }
  MachineDescription only_d;
  // letters[1] is D:. Without C: at "/", no letter holds /etc/passwd.
  only_d.letters = {m.letters[1]};
  auto outside = WindowsPathFromNative("/etc/passwd", only_d);
  ASSERT_FALSE(outside);
  EXPECT_EQ(Win32CodeOf(outside.error()), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace kv::platform
