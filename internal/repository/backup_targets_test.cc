/*
 * Checks which partitions a backup run picks, and the helpers around that choice, on disk models
 * built by hand. The fixture's fake device layer ties drive letters to disk numbers, so disks that
 * hold source volumes can be recognised without real hardware. Selection results are compared as
 * ordered lists of image keys, which pins the imaging order and the absence of duplicates
 * together. The remaining tests cover progress names, writing image paths into a layout, and
 * passing on enumeration errors.
 */
#include "internal/repository/backup_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/winioctl/winioctl.h"

namespace kv::repository {
namespace {

using disklayout::Disk;
using disklayout::Partition;
namespace answers = platform::testing::answers;

constexpr std::uint64_t MiB = 1024 * 1024;

// The offset comes from the partition number, so number order is also disk order: partition 3
// starts at 3 GiB. Sizes in these tests stay below 1 GiB, the largest being 600 MiB, so neighbours
// do not overlap.
Partition Part(int disk, int number, std::string role, std::uint64_t size_mib,
               std::string letter = "", std::uint32_t mbr_type = 0) {
  Partition p;
  p.DiskNumber = disk;
  p.PartitionNumber = number;
  p.Offset = static_cast<std::uint64_t>(number) * 1024 * MiB;
  p.Size = size_mib * MiB;
  p.Role = std::move(role);
  p.DriveLetter = std::move(letter);
  p.MBRType = mbr_type;
  return p;
}

// Partitions keep the order given here; nothing sorts them. Tests that expect layout order rely on
// the caller listing them that way.
Disk MakeDisk(int number, std::string style, std::vector<Partition> partitions) {
  Disk d;
  d.Number = number;
  d.PartitionStyle = std::move(style);
  d.Partitions = std::move(partitions);
  return d;
}

// The system disk: EFI, reserved, C:, recovery, D:, a Linux partition and an
// unlettered Windows partition, in layout order.
Disk GptSystemDisk() {
  // Partition 7 has a size and no letter, so its "windows" role is the one thing that keeps it
  // out. None of the expected lists contains d0/p7.
  return MakeDisk(0, "gpt",
                  {Part(0, 1, "efi", 100), Part(0, 2, "msr", 16), Part(0, 3, "windows", 500, "C:"),
                   Part(0, 4, "recovery", 600), Part(0, 5, "windows", 300, "D:"),
                   Part(0, 6, "linux", 200), Part(0, 7, "windows", 50)});
}

// A second disk with E:, an LVM partition and a lettered Linux partition F:.
Disk GptDataDisk() {
  // F: is non-Windows but lettered: the pass for unlettered partitions must leave it out, while
  // naming it as a source must still image it.
  return MakeDisk(
      1, "gpt",
      {Part(1, 1, "windows", 400, "E:"), Part(1, 2, "lvm", 70), Part(1, 3, "linux", 80, "F:")});
}

// A disk that holds no source volume.
Disk GptOtherDisk() { return MakeDisk(2, "gpt", {Part(2, 1, "lvm", 90)}); }

// An MBR system disk: C:, the three kinds of extended container, two logical
// partitions of other systems and a logical partition of size 0.
Disk MbrSystemDisk() {
  // The containers have a size of 10 MiB, so it is their type that excludes them and not the rule
  // about empty partitions.
  return MakeDisk(0, "mbr",
                  {Part(0, 1, "windows", 500, "C:", 0x07), Part(0, 2, "other", 10, "", 0x05),
                   Part(0, 3, "other", 10, "", 0x0F), Part(0, 4, "other", 10, "", 0x85),
                   Part(0, 5, "linux", 20, "", 0x83), Part(0, 6, "swap", 30, "", 0x82),
                   Part(0, 7, "other", 0, "", 0x83)});
}

// Drive letters C: and D: live on disk 0, E: and F: on disk 1.
class BackupTargetSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::uint32_t>> letters = {
        {"C:", 0}, {"D:", 0}, {"E:", 1}, {"F:", 1}};
    // Each letter gets the same offset and length, so the disk number is what tells the answers
    // apart. G: and Z: get no answer, because the cases that use them expect a failure.
    for (const auto& [letter, disk] : letters) {
      io_.Add("\\\\.\\" + letter).controls[platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS] = {
          answers::DiskExtents(1, disk, 1024 * MiB, 100 * MiB), std::nullopt};
    }
  }

  platform::testing::FakeDeviceIo io_;
};

// Keeps order and repeats, so comparing the result also catches a partition listed twice or in the
// wrong place.
std::vector<std::string> Paths(const std::vector<Partition>& partitions) {
  std::vector<std::string> out;
  for (const Partition& p : partitions) out.push_back(p.ImageKey());
  return out;
}

TEST_F(BackupTargetSelection, Rules) {
  struct Case {
    std::string name;
    std::vector<Disk> disks;
    std::vector<std::string> roots;
    std::string system_root;
    bool include_non_windows;
    std::vector<std::string> want;  // image paths without "@partition/"
    // An empty text means the case must succeed and `want` is compared; otherwise the whole
    // message must match and `want` is ignored.
    std::string error;
  };
  // In the case with three disks, C: and E: give d0/p3 and d1/p1. The system disk then adds p1,
  // p2, p4 and, because of the flag, p6. The pass over source disks finds d0/p6 again, which is
  // dropped as a repeat, and adds d1/p2. F: has a letter and disk 2 holds no source, so neither
  // shows up.
  const std::vector<Case> cases = {
      {"sources in order, then the system disk's unlettered partitions in layout order",
       {GptSystemDisk()},
       {"C:\\", "D:\\"},
       "C:\\",
       false,
       {"d0/p3", "d0/p5", "d0/p1", "d0/p2", "d0/p4"},
       ""},
      {"a Linux partition on a GPT system disk only on request, chosen once by two passes",
       {GptSystemDisk()},
       {"C:\\", "D:\\"},
       "C:\\",
       true,
       {"d0/p3", "d0/p5", "d0/p1", "d0/p2", "d0/p4", "d0/p6"},
       ""},
      {"without a system root only the sources",
       {GptSystemDisk()},
       {"D:\\"},
       "",
       false,
       {"d0/p5"},
       ""},
      {"without a system root the non-Windows partitions of the source disks",
       {GptSystemDisk()},
       {"D:\\"},
       "",
       true,
       {"d0/p5", "d0/p6"},
       ""},
      {"LVM on a second source disk; a lettered Linux partition and a disk without "
       "sources are left out",
       {GptSystemDisk(), GptDataDisk(), GptOtherDisk()},
       {"C:\\", "E:\\"},
       "C:\\",
       true,
       {"d0/p3", "d1/p1", "d0/p1", "d0/p2", "d0/p4", "d0/p6", "d1/p2"},
       ""},
      {"the LVM partition of a disk without sources is not chosen",
       {GptSystemDisk(), GptDataDisk()},
       {"C:\\"},
       "C:\\",
       true,
       {"d0/p3", "d0/p1", "d0/p2", "d0/p4", "d0/p6"},
       ""},
      {"a lettered non-Windows partition that is a source is imaged as one",
       {GptSystemDisk(), GptDataDisk()},
       {"F:\\"},
       "",
       true,
       {"d1/p3", "d1/p2"},
       ""},
      {"the same source twice, in two spellings",
       {GptSystemDisk()},
       {"C:\\", "c:"},
       "",
       false,
       {"d0/p3"},
       ""},
      {"an MBR system disk: other systems' partitions always, extended containers and "
       "empty partitions never",
       {MbrSystemDisk()},
       {"C:\\"},
       "C:\\",
       false,
       {"d0/p1", "d0/p5", "d0/p6"},
       ""},
      {"an MBR system disk with the flag",
       {MbrSystemDisk()},
       {"C:\\"},
       "C:\\",
       true,
       {"d0/p1", "d0/p5", "d0/p6"},
       ""},
      {"a source that is not a volume",
       {GptSystemDisk()},
       {"\\\\server\\share"},
       "",
       false,
       {},
       "バックアップ元はボリューム単位で指定してください: \\\\server\\share"},
      {"a source letter without a partition",
       {GptSystemDisk()},
       {"C:\\", "G:\\"},
       "",
       false,
       {},
       "ボリューム G: のパーティション情報を取得できません"},
      {"a source partition of size 0",
       {MakeDisk(0, "gpt", {Part(0, 1, "windows", 0, "C:")})},
       {"c:\\"},
       "",
       false,
       {},
       "ボリューム C: のパーティション情報を取得できません"},
      {"a system root whose letter no partition carries",
       {GptSystemDisk()},
       {"C:\\"},
       "Z:\\",
       false,
       {},
       "system partition not found for Z:\\"},
      {"a system root on a disk without sources",
       {GptSystemDisk(), GptDataDisk()},
       {"E:\\"},
       "C:\\",
       false,
       {},
       "system partition not found for C:\\"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure output, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got =
        selectBlockBackupTargets(c.disks, c.roots, c.system_root, c.include_non_windows, io_);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later cases do not run; it is needed because
      // error() is read next.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> want;
    // The table leaves out the common prefix: "d0/p3" becomes "@partition/d0/p3" before the
    // comparison.
    for (const std::string& w : c.want) want.push_back("@partition/" + w);
    EXPECT_EQ(Paths(*got), want);
  }
}

TEST_F(BackupTargetSelection, SourceWithoutVolumeIsItsOwnKind) {
  // A relative path has no drive letter, just like the UNC root in the table. Here the error is
  // matched by kind, because its message also carries the root and differs from one root to the
  // next.
  auto got = selectBlockBackupTargets({GptSystemDisk()}, {"relative\\path"}, "", false, io_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrTargetNotVolume));
}

TEST_F(BackupTargetSelection, SystemPartitionOnSourceDisks) {
  const std::vector<Disk> disks = {GptSystemDisk(), GptDataDisk()};
  // The system volume need not be a source itself: D: already makes disk 0 a source disk, and C:
  // lies on the same disk. The lower-case root must match the upper-case letter in the model.
  auto found = systemPartitionOnSourceDisks({"D:\\", "E:\\"}, "c:\\", disks, io_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ImageKey(), "@partition/d0/p3");
  // E: brings in disk 1 alone, so C: on disk 0 is not found although the model contains it.
  EXPECT_FALSE(systemPartitionOnSourceDisks({"E:\\"}, "C:\\", disks, io_).has_value());
  EXPECT_FALSE(systemPartitionOnSourceDisks({"C:\\"}, "", disks, io_).has_value());
  // F: has the role "linux", which shows that the lookup goes by drive letter and not by role.
  auto number = systemDiskNumber({"E:\\", "F:\\"}, "F:\\", disks, io_);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(*number, 1);
}

TEST(PartitionProgressName, Forms) {
  struct Case {
    std::string letter, label, want;
  };
  // The letter wins over the label, and the label over the fixed word. In the last case the letter
  // "\" is empty once its trailing backslash is dropped and the label is blank after trimming, so
  // the fixed word is used.
  const std::vector<Case> cases = {
      {"E:\\", "Data", "E: (d1/p2)"},     {" E: ", "", "E: (d1/p2)"},
      {"", "Data", "Data (d1/p2)"},       {" ", "  Data ", "Data (d1/p2)"},
      {"", "", "パーティション (d1/p2)"}, {"\\", " ", "パーティション (d1/p2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter + "|" + c.label);
    Partition p = Part(1, 2, "windows", 1, c.letter);
    p.Label = c.label;
    EXPECT_EQ(partitionProgressName(p), c.want);
  }
}

TEST(SetPartitionImagePath, FirstMatchingRecordOnly) {
  DiskLayoutMetadata layout;
  // Disk number 1 appears twice, and both records have a partition 2, so an update that did not
  // stop at the first match would show up in the third record.
  layout.Disks = {{.Number = 0, .Partitions = {{.PartitionNumber = 2}}},
                  {.Number = 1, .Partitions = {{.PartitionNumber = 1}, {.PartitionNumber = 2}}},
                  {.Number = 1, .Partitions = {{.PartitionNumber = 2}}}};
  // Changes the second disk record. The three calls after it must change nothing: disk 3 is
  // absent, disk 0 has no partition 9, and the last call has no layout at all.
  setPartitionImagePath(&layout, Part(1, 2, "lvm", 1), "@partition/d1/p2");
  setPartitionImagePath(&layout, Part(3, 1, "lvm", 1), "@partition/d3/p1");
  setPartitionImagePath(&layout, Part(0, 9, "lvm", 1), "@partition/d0/p9");
  setPartitionImagePath(nullptr, Part(0, 2, "lvm", 1), "@partition/d0/p2");
  EXPECT_EQ(layout.Disks[0].Partitions[0].ImagePath, "");
  EXPECT_EQ(layout.Disks[1].Partitions[0].ImagePath, "");
  EXPECT_EQ(layout.Disks[1].Partitions[1].ImagePath, "@partition/d1/p2");
  EXPECT_EQ(layout.Disks[2].Partitions[0].ImagePath, "");
}

TEST(CountBlockBackupTargets, EnumerationErrorUnchanged) {
  platform::testing::FakeDeviceIo io;
  // The expected message is taken from a direct enumeration over the same empty fake, so the test
  // does not depend on its wording.
  auto want = disklayout::Enumerate({.io = io});
  ASSERT_FALSE(want.has_value());
  auto got = countBlockBackupTargets({"C:\\"}, "", false, {.Devices = &io});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), want.error().message());
  EXPECT_TRUE(got.error().Is(winioctl::ErrNoPhysicalDisks));
}

}  // namespace
}  // namespace kv::repository
