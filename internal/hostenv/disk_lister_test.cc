/*
 * Checks how a disk lister built over a device layer reports physical disks, first with a bare
 * fake device, then with a test machine made in a temporary directory. The second test hands the
 * same lister on to Capture, so one pair of disks is checked both as the lister returns it and as
 * the records an Environment keeps.
 */
#include <gtest/gtest.h>

#include <memory>

#include "internal/hostenv/capture.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/sys/testing/fake_host_info.h"
#include "internal/platform/sys/testing/fake_registry.h"
#include "internal/winioctl/winioctl.h"

namespace kv::hostenv {
namespace {

TEST(DeviceDiskLister, ListingErrorUnchanged) {
  platform::testing::FakeDeviceIo io;
  auto lister = NewDeviceDiskLister(io);
  auto disks = lister->ListPhysicalDisks();
  ASSERT_FALSE(disks.has_value());
  // The error is matched by kind, so the lister must hand it on in a form that Is still
  // recognises.
  EXPECT_TRUE(disks.error().Is(winioctl::ErrNoPhysicalDisks));
}

TEST(DeviceDiskLister, DisksOfTheMachine) {
  if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  platform::testing::TempDir dir;
  auto machine = platform::testing::MakeTestMachine(dir.path());
  ASSERT_TRUE(machine.has_value()) << machine.error().message();
  auto io = platform::NewMachineDeviceIo(*machine);
  auto lister = NewDeviceDiskLister(*io);

  auto disks = lister->ListPhysicalDisks();
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  auto same = [](const PhysicalDisk& a, const PhysicalDisk& b) {
    return a.Number == b.Number && a.Size == b.Size && a.BusName == b.BusName &&
           a.Vendor == b.Vendor && a.Product == b.Product;
  };
  EXPECT_TRUE(same((*disks)[0], {0, 8 << 20, "SATA", "Kelvora", "Test GPT"}));
  EXPECT_TRUE(same((*disks)[1], {1, 8 << 20, "SCSI", "", ""}));

  platform::testing::FakeHostInfo host;
  platform::testing::FakeRegistry registry;
  Environment env = Capture({host, registry, *lister});
  ASSERT_EQ(env.Disks.size(), 2u);
  EXPECT_EQ(env.Disks[0], (DiskInfo{"0", "Kelvora Test GPT", "SATA", "", 8 << 20}));
  // Vendor and product are joined with a space for disk 0; disk 1 has neither, so its name is made
  // from its number. Both sizes are 8 << 20 = 8388608 bytes.
  EXPECT_EQ(env.Disks[1], (DiskInfo{"1", "Disk 1", "SCSI", "", 8 << 20}));
}

}  // namespace
}  // namespace kv::hostenv
