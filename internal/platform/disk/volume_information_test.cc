/*
 * Checks the label and file system query against a hand-built description with three letters, one
 * table row per root and label size. The rows cover both slash forms of a root, three error codes
 * and the exact size at which a label stops fitting.
 */
#include "internal/platform/disk/volume_information.h"

#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

TEST(MachineVolumeInformation, FromTheDescription) {
  MachineDescription machine;
  machine.letters = {{'C', "/c", 0u, 2u, "", "Windows", "NTFS"},
                     {'D', "/d", 0u, 3u, "", "", ""},
                     {'E', "/e", 0u, 4u, "", "0123456789", "exFAT"}};
  auto query = NewMachineVolumeInformation(machine);
  struct Case {
    const char* root;
    std::size_t name_units;
    std::uint32_t error;  // 0 for success
    const char* label;
    const char* fs;
  };
  const std::vector<Case> cases = {
      {"C:\\", 261, 0, "Windows", "NTFS"},
      {"c:/", 261, 0, "Windows", "NTFS"},
      {"D:\\", 261, ERROR_UNRECOGNIZED_VOLUME, "", ""},
      {"F:\\", 261, ERROR_PATH_NOT_FOUND, "", ""},
      {"C:", 261, ERROR_PATH_NOT_FOUND, "", ""},
      {"E:\\", 11, 0, "0123456789", "exFAT"},
      {"E:\\", 10, ERROR_INSUFFICIENT_BUFFER, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::to_string(c.name_units));
    // The file system size stays at 32 units, more than either name needs, so the label alone
    // decides whether the buffers suffice: 10 characters and a zero fit in 11 units but not in 10.
    auto info = query->GetVolumeInformation(c.root, c.name_units, 32);
    if (c.error != 0) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(Win32CodeOf(info.error()), c.error);
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->volume_name, c.label);
    EXPECT_EQ(info->file_system_name, c.fs);
  }
}

}  // namespace
}  // namespace kv::platform
