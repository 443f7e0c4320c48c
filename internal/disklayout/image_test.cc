/*
 * Runs disk enumeration, boot record capture and the partition and volume readers end to end
 * against two disk image files in a temporary directory. SetUp builds the images and a machine
 * description, edits that description, and then creates the device and volume queries that the
 * tests hand to the package. Expected values are either written out by hand from the partition
 * layout or taken from the raw image bytes, read back through an ordinary file stream, so the
 * offset arithmetic is compared with an independent source.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "internal/base/eof.h"
#include "internal/disklayout/disklayout.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::disklayout {
namespace {

// Offsets and sizes below are sector counts times this value: 2048 * kSector is 1048576 bytes, or
// 1 MiB.
constexpr std::uint64_t kSector = 512;

// The package over the Linux stand-ins, on a GPT image (disk 0: EFI and basic data
// as C:) and an MBR image (disk 1: 0x07, an extended container, 0x83 as E: and
// 0x82), with file systems and labels from the machine description.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so io_ and volumes_ are not
    // dereferenced while still null.
    if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
    auto machine = platform::testing::MakeTestMachine(dir_.path());
    ASSERT_TRUE(machine.has_value()) << machine.error().message();
    machine_ = std::move(*machine);
    // File systems and the label go in before the two queries are made from the description, so
    // they are present whenever a query reads it.
    for (platform::DriveLetter& l : machine_.letters) {
      if (l.letter == 'C') {
        l.file_system = "NTFS";
        l.label = "Windows";
      }
      if (l.letter == 'E') l.file_system = "ext4";
    }
    io_ = platform::NewMachineDeviceIo(machine_);
    volumes_ = platform::NewMachineVolumeInformation(machine_);
  }

  // Binary mode keeps newline translation from changing the bytes on Windows. An image that cannot
  // be opened gives an empty result, not an error.
  Bytes ImageBytes(const std::string& name) {
    std::ifstream in(dir_.Join(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Members are destroyed in reverse order, so both queries go before the description and the
  // directory they were built from.
  platform::testing::TempDir dir_;
  platform::MachineDescription machine_;
  std::unique_ptr<platform::DeviceIo> io_;
  std::unique_ptr<platform::VolumeInformationQuery> volumes_;
};

TEST_F(ImageTest, EnumeratesBothDisks) {
  auto disks = Enumerate({*io_, *volumes_});
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);

  Disk gpt{0,          8 << 20,    512,
           "gpt",      "SATA",     "Kelvora",
           "Test GPT", "GPT-0001", platform::testing::kGptDiskGuid,
           {}};
  // The partitions end at sectors 4096 and 10240 of the 16384 in the image. The EFI entry has no
  // drive letter and repeats one text as label and GptType, while C: carries the label set in
  // SetUp.
  gpt.Partitions = {
      {0, 1, 2048 * kSector, 2048 * kSector, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0, "efi",
       "EFI system partition", "", "", "EFI system partition"},
      {0, 2, 4096 * kSector, 6144 * kSector, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, "windows",
       "Windows", "C:", "NTFS", "Basic data"},
  };
  EXPECT_EQ((*disks)[0], gpt);

  Disk mbr{1, 8 << 20, 512, "mbr", "SCSI", "", "", "", "", {}};
  // The extended container has number 0, so the partitions inside it continue with 2 and 3. It
  // spans sectors 4096 to 14336 and encloses both, at 6144 to 8192 and 10240 to 12288.
  mbr.Partitions = {
      {1, 1, 2048 * kSector, 2048 * kSector, "", 0x07, "other", "", "", "", ""},
      {1, 0, 4096 * kSector, 10240 * kSector, "", 0x05, "other", "", "", "", ""},
      {1, 2, 6144 * kSector, 2048 * kSector, "", 0x83, "linux", "", "E:", "ext4", ""},
      {1, 3, 10240 * kSector, 2048 * kSector, "", 0x82, "swap", "", "", "", ""},
  };
  EXPECT_EQ((*disks)[1], mbr);

  auto c = PartitionByDriveLetter(*disks, "c:");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ImageKey(), "@partition/d0/p2");
  // D: belongs to neither disk and adds no number; it does not make the call fail. A path below a
  // drive root counts for its drive.
  EXPECT_EQ(DiskNumbersForVolumes({"C:\\", "E:\\home", "D:"}, *io_), (std::set<int>{0, 1}));
  EXPECT_TRUE(HasNonWindowsPartitions(*disks));
  std::vector<int> numbers;
  // Disk 0 has only efi and windows roles and adds nothing. On disk 1 the container is dropped,
  // and type 0x07 without letter or file system counts as other.
  for (const Partition& p : NonWindowsOnDisks(*disks, {0, 1})) numbers.push_back(p.PartitionNumber);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
}

TEST_F(ImageTest, CapturesTheBootRecords) {
  auto disks = Enumerate({*io_, *volumes_});
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  auto m = CaptureMBR((*disks)[1], *io_);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->DiskNumber, 1);
  EXPECT_EQ(m->Signature, platform::testing::kMbrSignature);
  EXPECT_EQ(m->Size, 8u << 20);
  EXPECT_EQ(m->Logical.size(), 2u);
  const Bytes image = ImageBytes("mbr.img");
  EXPECT_EQ(m->LBA0, Bytes(image.begin(), image.begin() + 512));
}

TEST_F(ImageTest, ReadsPartitionsAndVolumes) {
  const Bytes image = ImageBytes("gpt.img");
  // Filled in by hand, so the readers are tested without depending on Enumerate.
  Partition c;
  c.DiskNumber = 0;
  c.PartitionNumber = 2;
  c.Offset = 4096 * kSector;
  c.Size = 6144 * kSector;
  auto part = OpenPartition(0, c, *io_);
  ASSERT_TRUE(part.has_value()) << part.error().message();
  std::vector<std::uint8_t> buf(4096);
  // Starts 1000 bytes before the partition's end, at 3145728 - 1000 = 3144728, so the 4096-byte
  // request is cut to 1000. The image continues past that point, so the cut comes from the
  // partition's size.
  auto n = (*part)->ReadAt(buf, static_cast<std::int64_t>(c.Size) - 1000);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(*n, 1000u);
  const auto end = image.begin() + static_cast<std::ptrdiff_t>(c.Offset + c.Size);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1000), Bytes(end - 1000, end));
  EXPECT_TRUE((*part)->Close().has_value());

  // C:\ opens as \\.\C:, the volume on partition 2.
  auto volume = OpenVolumeDevice("C:\\", static_cast<std::int64_t>(c.Size), *io_);
  ASSERT_TRUE(volume.has_value()) << volume.error().message();
  EXPECT_EQ((*volume)->Path(), "\\\\.\\C:");
  // Offset 0 of the volume is byte 4096 * 512 = 2097152 of the image.
  n = (*volume)->ReadAt(buf, 0);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(*n, 4096u);
  const auto start = image.begin() + static_cast<std::ptrdiff_t>(c.Offset);
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), Bytes(start, start + 4096));
  EXPECT_TRUE((*volume)->Close().has_value());

  // The message lists the three candidates in the order tried and ends with the text of the last
  // error.
  auto missing = OpenVolumeDevice("Q:", 10, *io_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open volume device Q: (tried Q: | \\\\.\\Q: | \\\\?\\Q:): "
            "指定されたファイルが見つかりません。");
}

}  // namespace
}  // namespace kv::disklayout
