/*
 * Captures boot records from the disk images of a test machine through the same device calls that
 * list and open physical drives, and compares them with the bytes in the image file. SetUp builds
 * the machine in a temporary directory and then the device layer on top of it; CaptureDrive
 * depends on both. One drive holds a primary and a two-part logical chain, the other a GPT layout
 * that must be refused.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "internal/mbr/mbr.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/winioctl/winioctl.h"

namespace kv::mbr {
namespace {

// Reads the sector straight from the file, bypassing the device layer, so the expected bytes do
// not depend on the code under test. If the read fails, the result stays zeros, which cannot equal
// a signed boot record.
Bytes ReadImage(const std::string& path, std::uint64_t lba) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba * 512));
  Bytes b(512);
  in.read(reinterpret_cast<char*>(b.data()), 512);
  return b;
}

// Capture from a physical drive of the Linux stand-in, as the disk model does it:
// the listing gives number, size and sector size, the drive its physical sector
// size and its bytes.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests may use
    // io_ without checking it.
    if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
    auto machine = platform::testing::MakeTestMachine(dir_.path());
    ASSERT_TRUE(machine.has_value()) << machine.error().message();
    machine_ = std::move(*machine);
    io_ = platform::NewMachineDeviceIo(machine_);
  }

  Result<Metadata> CaptureDrive(int number) {
    KV_ASSIGN_OR_RETURN(auto disks, winioctl::ListPhysicalDisks(*io_));
    // `number` is a position in the listing; the later calls use the disk's own Number. at()
    // throws if the listing is shorter than expected.
    const winioctl::PhysicalDisk& disk = disks.at(static_cast<std::size_t>(number));
    KV_ASSIGN_OR_RETURN(std::uint32_t physical, winioctl::PhysicalSectorSize(disk.Number, *io_));
    KV_ASSIGN_OR_RETURN(auto drive, winioctl::OpenPhysicalDrive(disk.Number, *io_));
    return Capture(*drive, disk.Number, disk.Size, disk.BytesPerSector, physical);
  }

  platform::testing::TempDir dir_;
  platform::MachineDescription machine_;
  // Declared last and so destroyed first, before the machine description it was made from and the
  // directory with the images.
  std::unique_ptr<platform::DeviceIo> io_;
};

TEST_F(ImageTest, CapturesTheMbrDisk) {
  auto m = CaptureDrive(1);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const std::string image = dir_.Join("mbr.img");
  EXPECT_EQ(m->DiskNumber, 1);
  EXPECT_EQ(m->Size, 8u << 20);
  EXPECT_EQ(m->LogicalSector, 512u);
  EXPECT_EQ(m->PhysicalSector, 512u);
  EXPECT_EQ(m->Signature, platform::testing::kMbrSignature);
  EXPECT_EQ(m->LBA0, ReadImage(image, 0));
  const std::array<Entry, 4> primary = {Entry{0x07, 2048, 2048, true},
                                        Entry{0x05, 4096, 10240, false}, Entry{}, Entry{}};
  EXPECT_EQ(m->Primary, primary);
  // Absolute positions: 4096 + 2048 = 6144 for the first and 8192 + 2048 = 10240 for the second,
  // each counted from its own EBR.
  EXPECT_EQ(m->Logical,
            (std::vector<Entry>{{0x83, 6144, 2048, false}, {0x82, 10240, 2048, false}}));
  ASSERT_EQ(m->EBR.size(), 2u);
  EXPECT_EQ(m->EBR[0].LBA, 4096u);  // the first EBR opens the extended partition
  EXPECT_EQ(m->EBR[1].LBA, 8192u);
  for (const Sector& s : m->EBR) {
    SCOPED_TRACE(s.LBA);
    EXPECT_EQ(s.Data, ReadImage(image, s.LBA));
  }
}

TEST_F(ImageTest, RefusesTheGptDisk) {
  auto m = CaptureDrive(0);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "invalid MBR extent");  // the protective MBR
}

}  // namespace
}  // namespace kv::mbr
