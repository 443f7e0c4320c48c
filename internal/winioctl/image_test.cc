/*
 * Runs the listing, layout, volume and sector queries end to end against disk images instead of
 * prepared control answers. The fixture builds a two-drive machine in a temporary directory, drive
 * 0 with a GPT and drive 1 with an MBR, and each fixture test passes its device layer to the
 * operations it checks. A separate test attaches an MBR image to a loop device and repeats the
 * main queries there. Tests skip when the host lacks sfdisk or, for the last one, a loop device.
 */
#include <gtest/gtest.h>

#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/winioctl/winioctl.h"

namespace kv::winioctl {
namespace {

// The package over the Linux stand-in, on a GPT and an MBR image made at test time.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so no test sees io_ while it is still
    // null.
    if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
    auto machine = platform::testing::MakeTestMachine(dir_.path());
    ASSERT_TRUE(machine.has_value()) << machine.error().message();
    machine_ = std::move(*machine);
    io_ = platform::NewMachineDeviceIo(machine_);
  }

  platform::testing::TempDir dir_;
  platform::MachineDescription machine_;
  std::unique_ptr<platform::DeviceIo> io_;
};

TEST_F(ImageTest, ListsTheDisks) {
  auto disks = ListPhysicalDisks(*io_);
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  // The comparison covers order and every field; bus code 15 is a virtual bus whose name reads
  // SCSI, and the second drive gives no identity strings.
  const std::vector<PhysicalDisk> want = {
      {0, 8 << 20, 512, 11, "SATA", "Kelvora", "Test GPT", "GPT-0001"},
      {1, 8 << 20, 512, 15, "SCSI", "", "", ""},
  };
  EXPECT_EQ(*disks, want);
}

TEST_F(ImageTest, Layouts) {
  auto gpt = OpenPhysicalDrive(0, *io_);
  ASSERT_TRUE(gpt.has_value()) << gpt.error().message();
  auto layout = GetDriveLayout(**gpt);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  DriveLayout want;
  want.Style = "gpt";
  want.DiskGUID = platform::testing::kGptDiskGuid;
  want.Length = 8 << 20;
  want.Partitions = {
      {1, 2048 * 512, 2048 * 512, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition",
       0},
      {2, 4096 * 512, 6144 * 512, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data", 0},
  };
  EXPECT_EQ(*layout, want);

  auto mbr = OpenPhysicalDrive(1, *io_);
  ASSERT_TRUE(mbr.has_value()) << mbr.error().message();
  layout = GetDriveLayout(**mbr);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // Length carries over from the GPT expectation, since both images are 8 MiB.
  want.Style = "mbr";
  want.DiskGUID = "";
  // The 0x05 container spans sectors 4096 to 14335 and has number 0; the entries at 6144 and 10240
  // lie inside it and are numbered 2 and 3.
  want.Partitions = {
      {1, 2048 * 512, 2048 * 512, "", "", 0x07},
      {0, 4096 * 512, 10240 * 512, "", "", 0x05},
      {2, 6144 * 512, 2048 * 512, "", "", 0x83},
      {3, 10240 * 512, 2048 * 512, "", "", 0x82},
  };
  EXPECT_EQ(*layout, want);
}

TEST_F(ImageTest, VolumesAndSectors) {
  // Lower case is folded first; C is the second GPT partition and E the first partition inside the
  // MBR container, so both offsets match Layouts.
  EXPECT_EQ(DriveLetterExtent('c', *io_), (VolumeExtent{0, 4096 * 512, true}));
  EXPECT_EQ(DriveLetterExtent('E', *io_), (VolumeExtent{1, 6144 * 512, true}));
  EXPECT_EQ(DriveLetterExtent('D', *io_), VolumeExtent{});
  EXPECT_EQ(VolumeDiskNumber('E', *io_), 1);
  EXPECT_EQ(VolumeDiskNumber('Q', *io_), -1);
  auto sector = PhysicalSectorSize(1, *io_);
  ASSERT_TRUE(sector.has_value()) << sector.error().message();
  EXPECT_EQ(*sector, 512u);
  // The machine has only drives 0 and 1, so the open error itself comes back.
  auto missing = PhysicalSectorSize(2, *io_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "指定されたファイルが見つかりません。");
}

}  // namespace
}  // namespace kv::winioctl

namespace kv::winioctl {
namespace {

// The same over a loop device, so that sizes come from the block-device controls.
TEST(BlockDeviceTest, LoopDevice) {
  if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  platform::testing::TempDir dir;
  const std::string image = dir.Join("mbr.img");
  ASSERT_TRUE(platform::testing::MakeMbrImage(image).has_value());
  auto loop = platform::testing::LoopDevice::Attach(image);
  if (!loop) GTEST_SKIP() << "no loop device: " << loop.error().message();
  platform::MachineDescription machine;
  machine.drives.push_back({(*loop)->path(), "", "", "", "usb"});
  auto io = platform::NewMachineDeviceIo(machine);

  auto disks = ListPhysicalDisks(*io);
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].Size, 8u << 20);
  EXPECT_EQ((*disks)[0].BytesPerSector, 512u);
  EXPECT_EQ((*disks)[0].BusName, "USB");
  auto sector = PhysicalSectorSize(0, *io);
  ASSERT_TRUE(sector.has_value()) << sector.error().message();
  EXPECT_EQ(*sector, 512u);

  auto drive = OpenPhysicalDrive(0, *io);
  ASSERT_TRUE(drive.has_value());
  auto layout = GetDriveLayout(**drive);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->Style, "mbr");
  EXPECT_EQ(layout->Length, 8u << 20);
  // The 0x05 container counts as an entry, as it does in Layouts.
  EXPECT_EQ(layout->Partitions.size(), 4u);
}

}  // namespace
}  // namespace kv::winioctl
