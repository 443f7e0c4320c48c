/*
 * Tests the disk model, the volume index, the letter-to-disk mapping and the error paths of
 * boot-record capture against fake devices. Each fake answers control codes with prepared bytes,
 * so the real parsing code runs without touching hardware. The fixture sets up three disks and
 * four lettered volumes, and its tests compare whole records, so a change to one field's rule
 * shows up there. Open-handle counts check that drives get closed.
 */
#include <gtest/gtest.h>

#include <map>

#include "internal/base/eof.h"
#include "internal/disklayout/disklayout.h"
#include "internal/disklayout/disklayout_internal.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/winioctl/winioctl.h"

namespace kv::disklayout {
namespace {

using platform::testing::FakeDeviceIo;
namespace answers = platform::testing::answers;

// These type GUIDs go into the fake layouts and are expected back unchanged, so they stay in the
// model's form: upper case, without braces.
constexpr char kEFI[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr char kMSR[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr char kBasic[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kRecovery[] = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
constexpr char kDiskGuid[] = "5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D";
constexpr std::int64_t kMiB = 1 << 20;

// Must give the same path as PhysicalDrivePath in enumerate.cc, which is local to that file;
// otherwise the fake would not find the device.
std::string Drive(int n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// Volume information by root; a root without an entry fails as Windows does for a
// path that names no volume.
class FakeVolumeInformation final : public platform::VolumeInformationQuery {
 public:
  std::map<std::string, platform::VolumeInformation> volumes;
  // Every root asked for, in order, including those whose query fails.
  std::vector<std::string> roots;

  Result<platform::VolumeInformation> GetVolumeInformation(const std::string& root,
                                                           std::size_t name_units,
                                                           std::size_t fs_units) override {
    roots.push_back(root);
    // Pins the buffer sizes that IndexVolumes passes, in UTF-16 units.
    EXPECT_EQ(name_units, 261u);
    EXPECT_EQ(fs_units, 32u);
    auto it = volumes.find(root);
    if (it == volumes.end()) return platform::Win32Error(platform::ERROR_PATH_NOT_FOUND);
    return it->second;
  }
};

// Answers what the listing asks of a drive, but no layout; tests add that themselves. All drives
// share one descriptor, which is why the expected records repeat the same vendor, product and
// serial.
FakeDeviceIo::Device ListedDrive(std::uint32_t number, std::int64_t size, std::uint32_t sector) {
  FakeDeviceIo::Device d;
  d.controls[platform::IOCTL_DISK_GET_LENGTH_INFO].bytes = answers::Length(size);
  d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = answers::Geometry(sector, size);
  d.controls[platform::IOCTL_STORAGE_GET_DEVICE_NUMBER].bytes = answers::DeviceNumber(number);
  d.properties[platform::StorageDeviceProperty].bytes =
      answers::DeviceDescriptor("NVMe", "Fast SSD", "SN-1", 17);
  return d;
}

// Takes no length because volumes are matched to partitions by disk and offset alone.
FakeDeviceIo::Device VolumeOn(std::uint32_t disk, std::int64_t offset) {
  FakeDeviceIo::Device d;
  d.controls[platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS].bytes =
      answers::DiskExtents(1, disk, offset, kMiB);
  return d;
}

// One healthy GPT disk, one disk with an unreadable layout and one MBR disk, so that a single
// Enumerate call meets both the normal and the degraded cases.
class EnumerateTest : public ::testing::Test {
 protected:
  EnumerateTest() {
    // Disk 0: GPT with EFI, MSR, C: and recovery.
    auto& gpt = io_.Add(Drive(0)) = ListedDrive(0, 64 * kMiB, 512);
    // The reference names the device stored inside the fake, so this adds to that device and not
    // to a copy.
    gpt.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].bytes =
        answers::DriveLayout(1, 4, kDiskGuid,
                             {{1, 1 * kMiB, 1 * kMiB, 1, 0, kEFI, u"EFI system partition"},
                              {1, 2 * kMiB, 1 * kMiB, 2, 0, kMSR, u"Microsoft reserved partition"},
                              {1, 3 * kMiB, 50 * kMiB, 3, 0, kBasic, u"Basic data partition"},
                              {1, 53 * kMiB, 5 * kMiB, 4, 0, kRecovery, u"Recovery"}});
    // Starts where partition 3 does, which gives that partition the letter, file system and label.
    io_.Add("\\\\.\\C:") = VolumeOn(0, 3 * kMiB);
    // The order here is label, then file system; VolumeMeta has them the other way round.
    volumes_.volumes["C:\\"] = {"Windows", "NTFS"};
    // Disk 1: its layout cannot be read; sector size 0 reads as 512.
    auto& broken = io_.Add(Drive(1)) = ListedDrive(1, 32 * kMiB, 0);
    broken.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].error =
        platform::Win32Error(platform::ERROR_IO_DEVICE);
    // Disk 2: MBR; E: and F: start at the same place (the later letter wins), G:'s
    // information cannot be read.
    auto& mbr = io_.Add(Drive(2)) = ListedDrive(2, 64 * kMiB, 512);
    // No names are given, so a partition here gets a label only from its volume.
    mbr.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].bytes =
        answers::DriveLayout(0, 3, "",
                             {{0, 1 * kMiB, 10 * kMiB, 1, 0x07, "", u""},
                              {0, 11 * kMiB, 10 * kMiB, 2, 0x07, "", u""},
                              {0, 21 * kMiB, 10 * kMiB, 3, 0x83, "", u""}});
    io_.Add("\\\\.\\E:") = VolumeOn(2, 1 * kMiB);
    io_.Add("\\\\.\\F:") = VolumeOn(2, 1 * kMiB);
    io_.Add("\\\\.\\G:") = VolumeOn(2, 11 * kMiB);
    volumes_.volumes["E:\\"] = {"Old", "FAT32"};
    volumes_.volumes["F:\\"] = {"", "exFAT"};
  }

  FakeDeviceIo io_;
  FakeVolumeInformation volumes_;
};

TEST_F(EnumerateTest, ModelOfEveryDisk) {
  auto disks = Enumerate({io_, volumes_});
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  ASSERT_EQ(disks->size(), 3u);

  // Fields are filled by position. The first "NVMe" is the bus name and the second the vendor.
  Disk gpt{0, 64 * kMiB, 512, "gpt", "NVMe", "NVMe", "Fast SSD", "SN-1", kDiskGuid, {}};
  // Partition 3 takes its label "Windows" from the volume but keeps the GPT name in the last
  // field. The others have no letter, so the GPT name serves as both.
  gpt.Partitions = {
      {0, 1, 1 * kMiB, 1 * kMiB, kEFI, 0, "efi", "EFI system partition", "", "",
       "EFI system partition"},
      {0, 2, 2 * kMiB, 1 * kMiB, kMSR, 0, "msr", "Microsoft reserved partition", "", "",
       "Microsoft reserved partition"},
      {0, 3, 3 * kMiB, 50 * kMiB, kBasic, 0, "windows", "Windows", "C:", "NTFS",
       "Basic data partition"},
      {0, 4, 53 * kMiB, 5 * kMiB, kRecovery, 0, "recovery", "Recovery", "", "", "Recovery"},
  };
  EXPECT_EQ((*disks)[0], gpt);

  // The reported sector size of 0 has become 512, and the disk is still listed although its layout
  // failed.
  const Disk raw{1, 32 * kMiB, 512, "raw", "NVMe", "NVMe", "Fast SSD", "SN-1", "", {}};
  EXPECT_EQ((*disks)[1], raw);

  Disk mbr{2, 64 * kMiB, 512, "mbr", "NVMe", "NVMe", "Fast SSD", "SN-1", "", {}};
  // Partition 1 shows F: with exFAT, with nothing left of E:. Partition 2 keeps the letter G: and
  // the role windows although its file system is unknown.
  mbr.Partitions = {
      {2, 1, 1 * kMiB, 10 * kMiB, "", 0x07, "windows", "", "F:", "exFAT", ""},
      {2, 2, 11 * kMiB, 10 * kMiB, "", 0x07, "windows", "", "G:", "", ""},
      {2, 3, 21 * kMiB, 10 * kMiB, "", 0x83, "linux", "", "", "", ""},
  };
  EXPECT_EQ((*disks)[2], mbr);
  // Covers the drive whose layout query failed as well as the others.
  EXPECT_EQ(io_.OpenHandles(), 0);
}

TEST_F(EnumerateTest, VolumeIndex) {
  auto index = internal::IndexVolumes({io_, volumes_});
  const std::map<internal::VolumeKey, internal::VolumeMeta> want = {
      {{0, 3 * kMiB}, {"C:", "NTFS", "Windows"}},
      {{2, 1 * kMiB}, {"F:", "exFAT", ""}},
      {{2, 11 * kMiB}, {"G:", "", ""}},
  };
  EXPECT_EQ(index, want);
  // Only letters that map to a disk are queried, so A:, B: and D: are absent. E: is asked although
  // F: replaces it, and G: although its query fails.
  EXPECT_EQ(volumes_.roots, (std::vector<std::string>{"C:\\", "E:\\", "F:\\", "G:\\"}));
}

TEST(Enumerate, ListingErrorUnchanged) {
  FakeDeviceIo io;
  // The real volume query is passed but not reached, because the listing fails first.
  auto disks = Enumerate({io, platform::LocalVolumeInformation()});
  ASSERT_FALSE(disks.has_value());
  EXPECT_TRUE(disks.error().Is(winioctl::ErrNoPhysicalDisks));
  // Comparing the full text shows that Enumerate adds no prefix of its own.
  EXPECT_EQ(disks.error().message(), "物理ディスクが見つかりません");
}

TEST(DiskNumbersForVolumes, OnlyMappedLetters) {
  FakeDeviceIo io;
  io.Add("\\\\.\\C:") = VolumeOn(3, kMiB);
  io.Add("\\\\.\\D:") = VolumeOn(1, kMiB);
  // E: has the right form but no device, the UNC path has no colon in second place, and "x" and ""
  // are too short. D: exists but was not asked for, so disk 1 stays out.
  EXPECT_EQ(DiskNumbersForVolumes({"C:\\Data", "\\\\server\\share", "E:", "x", ""}, io),
            std::set<int>{3});
  // Covers white space, lower case and repeats: both spellings of C: lead to the single entry 3.
  EXPECT_EQ(DiskNumbersForVolumes({" d: ", "c:\\", "C:"}, io), (std::set<int>{1, 3}));
  EXPECT_TRUE(DiskNumbersForVolumes({}, io).empty());
}

TEST(CaptureMBR, ErrorsUnchanged) {
  Disk disk;
  disk.Number = 0;
  disk.Size = 8 * kMiB;
  {
    // The physical-sector query fails first.
    FakeDeviceIo io;
    // No device was added, so the query cannot open the drive; its message has to come back
    // without a prefix.
    auto m = CaptureMBR(disk, io);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "指定されたファイルが見つかりません。");
  }
  {
    // A drive that answers the query but holds no boot record.
    FakeDeviceIo io;
    auto& d = io.Add(Drive(0));
    // The physical-sector query needs this answer; without it the capture would not be reached.
    d.properties[platform::StorageAccessAlignmentProperty].bytes = answers::Alignment(512, 4096);
    // Zeros throughout leave no boot signature to find, and the length agrees with disk.Size.
    d.data = Bytes(8 * kMiB, 0);
    auto m = CaptureMBR(disk, io);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Is(mbr::ErrInvalidSignature)) << m.error().message();
    // The failed capture must still have closed its drive.
    EXPECT_EQ(io.OpenHandles(), 0);
  }
}

}  // namespace
}  // namespace kv::disklayout
