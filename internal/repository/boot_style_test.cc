/*
 * Runs the boot-style step against disk images of a test machine and checks the block and the
 * warnings it leaves behind. The layout comes from a real enumeration of those images, so the step
 * sees the same kind of records as in a backup. A table then varies the target disk, the firmware
 * facts and the device layer.
 */
#include "internal/repository/boot_style.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/disklayout/disklayout.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::repository {
namespace {

hostenv::Environment WithFirmware(const std::string& type) {
  hostenv::Environment e;
  e.FirmwareType = type;
  return e;
}

// The system disk is the MBR image of the test machine (disk 1) or its GPT image
// (disk 0); the firmware facts decide whether the boot records are captured.
TEST(ApplyMBRBootStyle, ByFirmwareAndDisk) {
  // Without sfdisk on the host the test is skipped, not failed.
  if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  platform::testing::TempDir dir;
  auto machine = platform::testing::MakeTestMachine(dir.path());
  ASSERT_TRUE(machine.has_value()) << machine.error().message();
  auto io = platform::NewMachineDeviceIo(*machine);
  auto volumes = platform::NewMachineVolumeInformation(*machine);
  auto disks = disklayout::Enumerate({*io, *volumes});
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  const DiskLayoutMetadata layout = *disksToLayoutMetadata(*disks);
  // Has no devices registered, so opening the drive fails and the capture error path runs even
  // though the layout still lists the disk.
  platform::testing::FakeDeviceIo no_drives;

  struct Case {
    const char* name;
    int target_disk;
    std::optional<hostenv::Environment> environment;
    platform::DeviceIo* io;
    std::string layout;
    // Empty means the step must leave the block alone; the expected partition style is derived
    // from this field too.
    std::string firmware;
    bool captured;
    std::vector<std::string> warnings;  // "*" at the end: a prefix
  };
  const std::vector<Case> cases = {
      {"MBR disk on BIOS", 1, WithFirmware("bios"), io.get(), kLayoutExactMBR, "bios", true, {}},
      {"MBR disk on UEFI",
       1,
       WithFirmware("UEFI"),
       io.get(),
       kLayoutUnsupportedMBR,
       "bios",
       false,
       {"BIOS firmware could not be confirmed"}},
      {"MBR disk without host facts",
       1,
       std::nullopt,
       io.get(),
       kLayoutUnsupportedMBR,
       "bios",
       false,
       {"BIOS firmware could not be confirmed"}},
      {"MBR disk whose drive does not open",
       1,
       WithFirmware("BIOS"),
       &no_drives,
       kLayoutUnsupportedMBR,
       "bios",
       false,
       {"MBR capture failed: *"}},
      {"GPT disk", 0, WithFirmware("BIOS"), io.get(), kLayoutExactGPT, "", false, {}},
      {"disk not in the layout", 7, WithFirmware("BIOS"), io.get(), kLayoutExactGPT, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisasterRecoveryMetadata block;
    block.SystemRoot = "C:\\";
    // Starts from a layout the step never sets itself, so the cases that expect no change can tell
    // that nothing was written.
    block.Layout = kLayoutExactGPT;
    block.TargetDisk = c.target_disk;
    // An entry from before the call shows that warnings are appended and not replaced; the
    // expected ones therefore start at index 1.
    std::vector<std::string> warnings = {"earlier"};
    applyMBRBootStyle(block, layout, c.environment, warnings, *c.io);
    EXPECT_EQ(block.Layout, c.layout);
    EXPECT_EQ(block.Firmware, c.firmware);
    EXPECT_EQ(block.PartitionStyle, c.firmware.empty() ? "" : "mbr");
    EXPECT_EQ(block.MBR.has_value(), c.captured);
    if (block.MBR) {
      EXPECT_EQ(block.MBR->DiskNumber, 1);
      EXPECT_EQ(block.MBR->Signature, platform::testing::kMbrSignature);
    }
    // Must hold before the loop, which indexes `warnings` by the expected count.
    ASSERT_EQ(warnings.size(), c.warnings.size() + 1);
    EXPECT_EQ(warnings[0], "earlier");
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string& want = c.warnings[i];
      if (want.ends_with("*")) {
        EXPECT_TRUE(warnings[i + 1].starts_with(want.substr(0, want.size() - 1)))
            << warnings[i + 1];
        // `want` still includes the "*", so "MBR capture failed: *" counts 21 characters against a
        // prefix of 20. The warning must be longer than 21, which means real error text follows
        // the prefix.
        EXPECT_GT(warnings[i + 1].size(), want.size());
      } else {
        EXPECT_EQ(warnings[i + 1], want);
      }
    }
  }
}

}  // namespace
}  // namespace kv::repository
