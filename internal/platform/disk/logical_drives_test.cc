/*
 * Checks the letter mask and the drive types against machine descriptions built by hand. The mask
 * test needs no real folders, whereas the type test goes through to statfs and so depends on the
 * host's mounts.
 */
#include "internal/platform/disk/logical_drives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::platform {
namespace {

TEST(MachineLogicalDrives, MaskHasTheDescribedLetters) {
  MachineDescription machine;
  machine.letters = {{'A', "/a", {}, {}, "", "", ""},
                     {'C', "/c", {}, {}, "", "", ""},
                     {'Z', "/z", {}, {}, "", "", ""}};
  auto drives = NewMachineLogicalDrives(machine);
  auto mask = drives->GetLogicalDrives();
  ASSERT_TRUE(mask) << mask.error().message();
  // Bits 0, 2 and 25 give 1 + 4 + 33554432 = 33554437.
  EXPECT_EQ(*mask, (1u << 0) | (1u << 2) | (1u << 25));

  MachineDescription none;
  EXPECT_EQ(*NewMachineLogicalDrives(none)->GetLogicalDrives(), 0u);
}

// The types come from the real file systems that hold the roots.
TEST(MachineLogicalDrives, TypeFollowsTheFileSystemOfTheRoot) {
  testing::TempDir dir;
  const char* build = std::getenv("KV_TEST_BINARY_DIR");
  ASSERT_NE(build, nullptr);
  MachineDescription machine;
  // C must come out as fixed, so the build folder may not lie on tmpfs or a network mount. X has
  // an absent path and Y an empty one, which reach the same result by different checks.
  machine.letters = {{'C', build, {}, {}, "", "", ""},
                     {'R', "/dev/shm", {}, {}, "", "", ""},
                     {'X', dir.Join("missing"), {}, {}, "", "", ""},
                     {'Y', "", {}, {}, "", "", ""}};
  auto drives = NewMachineLogicalDrives(machine);
  struct Case {
    const char* root;
    std::uint32_t type;
  };
  // D is not described, and the last two roots fail the three-character check.
  const std::vector<Case> cases = {
      {"C:\\", DRIVE_FIXED},       {"c:/", DRIVE_FIXED},        {"R:\\", DRIVE_RAMDISK},
      {"X:\\", DRIVE_NO_ROOT_DIR}, {"Y:\\", DRIVE_NO_ROOT_DIR}, {"D:\\", DRIVE_NO_ROOT_DIR},
      {"C:", DRIVE_NO_ROOT_DIR},   {"", DRIVE_NO_ROOT_DIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(drives->GetDriveType(c.root), c.type);
  }
}

}  // namespace
}  // namespace kv::platform
