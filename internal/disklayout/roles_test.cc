/*
 * Pins down the role rules, GUID normalization, lookups and JSON output of the disk model, using
 * values built by hand and no devices. The lookup and JSON tests start from one layout of two
 * disks and change their own copies of it. Expected roles and JSON are written as literal text, so
 * a change to a role constant or a key name fails here even if the code remains consistent with
 * itself.
 */
#include <gtest/gtest.h>

#include "internal/disklayout/disklayout.h"
#include "internal/disklayout/disklayout_internal.h"

namespace kv::disklayout {
namespace {

// The GUIDs are written out again instead of being shared with the role table, so a mistyped table
// entry fails a case.
constexpr char kEFI[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr char kMSR[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr char kBasic[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kRecovery[] = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
constexpr char kLinux[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr char kSwap[] = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
constexpr char kLVM[] = "E6D6D379-F507-44C2-A23C-238F2A3DF928";
// Missing from the role table, so cases with this type go on to the name, file system and drive
// letter rules.
constexpr char kUnlisted[] = "A19D880F-05FC-4D3B-A006-743F0F84911E";

// Every role rule, in the order the rules are tried.
TEST(ClassifyPartition, RoleRules) {
  // The fields after name follow the argument order of ClassifyPartition, with the expected role
  // last.
  struct Case {
    const char* name;
    const char* style;
    const char* type_guid;
    const char* gpt_name;
    const char* fs;
    std::uint32_t mbr_type;
    const char* letter;
    const char* want;
  };
  // The cases where two rules compete fix their order. A recovery partition with a letter stays
  // recovery, and basic data named "linux" is other because it returns before names are read.
  // "Linux LVM volume" is linux because that word is searched first. With an unknown style both
  // the name and type 0x83 are ignored, and FAT32 gives windows.
  const std::vector<Case> cases = {
      // Published GPT types.
      {"efi", "gpt", kEFI, "EFI system partition", "", 0, "", "efi"},
      {"efi lower case with braces", "gpt", "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", "", "", 0, "",
       "efi"},
      {"efi with blanks", "gpt", "  {C12A7328-F81F-11D2-BA4B-00A0C93EC93B} ", "", "", 0, "", "efi"},
      {"msr", "gpt", kMSR, "Microsoft reserved partition", "", 0, "", "msr"},
      {"recovery", "gpt", kRecovery, "", "NTFS", 0, "", "recovery"},
      {"recovery with a letter", "gpt", kRecovery, "", "NTFS", 0, "R:", "recovery"},
      {"linux data", "gpt", kLinux, "", "", 0, "", "linux"},
      {"linux swap", "gpt", kSwap, "", "", 0, "", "swap"},
      {"linux lvm", "gpt", kLVM, "", "", 0, "", "lvm"},
      {"table wins over the name", "gpt", kLVM, "linux root", "", 0, "", "lvm"},
      // Microsoft Basic Data, refined by file system and letter.
      {"basic C: NTFS", "gpt", kBasic, "Basic data partition", "NTFS", 0, "C:", "windows"},
      {"basic without letter or fs", "gpt", kBasic, "Basic data partition", "", 0, "", "other"},
      {"basic NTFS without letter", "gpt", kBasic, "", " ntfs ", 0, "", "windows"},
      {"basic exFAT without letter", "gpt", kBasic, "", "exFAT", 0, "", "windows"},
      {"basic ReFS without letter", "gpt", kBasic, "", "ReFS", 0, "", "windows"},
      {"basic D: FAT", "gpt", kBasic, "", "FAT", 0, "D:", "windows"},
      {"basic D: UNKNOWN", "gpt", kBasic, "", "UNKNOWN", 0, "D:", "windows"},
      {"basic UNKNOWN without letter", "gpt", kBasic, "", "unknown", 0, "", "other"},
      {"basic other fs without letter", "gpt", kBasic, "", "FAT", 0, "", "windows"},
      {"basic named linux", "gpt", kBasic, "linux", "", 0, "", "other"},
      // GPT names, on GPT disks only.
      {"name Linux LVM volume", "gpt", kUnlisted, "Linux LVM volume", "", 0, "", "linux"},
      {"name my-lvm", "GPT", kUnlisted, "my-lvm", "", 0, "", "lvm"},
      {"name SWAP", "gpt", kUnlisted, " SWAP ", "", 0, "", "swap"},
      {"name data", "gpt", kUnlisted, "data", "", 0, "", "other"},
      {"name data with letter", "gpt", kUnlisted, "data", "", 0, "F:", "windows"},
      {"name on an MBR disk", "mbr", "", "linux", "", 0x07, "", "other"},
      // MBR types, on MBR and raw disks.
      {"mbr 0x07 C:", "mbr", "", "", "NTFS", 0x07, "C:", "windows"},
      {"mbr 0x07 without letter", "mbr", "", "", "", 0x07, "", "other"},
      {"mbr 0x0B F:", "mbr", "", "", "", 0x0B, "F:", "windows"},
      {"mbr 0x0C without letter", "mbr", "", "", "", 0x0C, "", "other"},
      {"mbr 0x0E without letter", "MBR", "", "", "", 0x0E, "", "other"},
      {"mbr 0x82", "mbr", "", "", "", 0x82, "", "swap"},
      {"mbr 0x83", "mbr", "", "", "", 0x83, "", "linux"},
      {"mbr 0x83 with letter", "mbr", "", "", "ext4", 0x83, "E:", "linux"},
      {"mbr 0x8E", "mbr", "", "", "", 0x8E, "", "lvm"},
      {"mbr extended", "mbr", "", "", "", 0x05, "", "other"},
      {"raw 0x83", "raw", "", "", "", 0x83, "", "linux"},
      {"gpt disk ignores mbr type", "gpt", kUnlisted, "", "", 0x83, "", "other"},
      // File system and letter.
      {"mbr 0x27 NTFS", "mbr", "", "", "NTFS", 0x27, "", "windows"},
      {"mbr 0x27 lettered", "mbr", "", "", "", 0x27, "G:", "windows"},
      {"unknown style", "", "", "linux", "FAT32", 0x83, "", "windows"},
      {"nothing known", "", "", "", "", 0, "", "other"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        internal::ClassifyPartition(c.style, c.type_guid, c.gpt_name, c.fs, c.mbr_type, c.letter),
        c.want);
  }
}

TEST(NormalizeGUID, TrimsBracesAndCase) {
  // The blank and the tab lie outside the braces and have to go first, or the braces would not be
  // at the ends.
  EXPECT_EQ(internal::NormalizeGUID(" {c12a7328-f81f-11d2-ba4b-00a0c93ec93b}\t"), kEFI);
  // An opening brace is removed even without its partner.
  EXPECT_EQ(internal::NormalizeGUID("{abc"), "ABC");
  EXPECT_EQ(internal::NormalizeGUID(""), "");
}

TEST(Partition, ImagePathAndNonWindows) {
  Partition p;
  p.DiskNumber = 0;
  p.PartitionNumber = 3;
  EXPECT_EQ(p.ImageKey(), "@partition/d0/p3");
  p.DiskNumber = 12;
  p.PartitionNumber = 105;
  EXPECT_EQ(p.ImageKey(), "@partition/d12/p105");

  // Covers the eight role names, four on each side. The role other belongs to the non-Windows
  // side.
  const std::vector<std::pair<std::string, bool>> roles = {
      {"efi", false},  {"msr", false}, {"windows", false}, {"recovery", false},
      {"linux", true}, {"swap", true}, {"lvm", true},      {"other", true},
  };
  for (const auto& [role, want] : roles) {
    SCOPED_TRACE(role);
    // One object is reused, since the answer depends on Role alone.
    p.Role = role;
    EXPECT_EQ(p.IsNonWindows(), want);
  }
}

// An MBR disk 0 and a GPT disk 1, as Enumerate would give them.
std::vector<Disk> TwoDisks() {
  Disk mbr;
  mbr.Number = 0;
  mbr.PartitionStyle = "mbr";
  // Partition 2 is the extended container, from 101 MiB to 301 MiB, with 5 and 6 inside it.
  // Partition 6 has size 0 to exercise the size filter, and 2 exercises the container filter.
  mbr.Partitions = {
      {0, 1, 1 << 20, 100 << 20, "", 0x07, "windows", "System", "C:", "NTFS", ""},
      {0, 2, 101 << 20, 200 << 20, "", 0x05, "other", "", "", "", ""},
      {0, 5, 102 << 20, 50 << 20, "", 0x83, "linux", "", "", "", ""},
      {0, 6, 153 << 20, 0, "", 0x82, "swap", "", "", "", ""},
  };
  Disk gpt;
  gpt.Number = 1;
  gpt.PartitionStyle = "gpt";
  // Partition 3 repeats the letter C: in lower case with blanks, giving the lookup a second match
  // on a later disk.
  gpt.Partitions = {
      {1, 1, 1 << 20, 1 << 20, kBasic, 0, "windows", "Data", "D:", "NTFS", "Basic data"},
      {1, 2, 2 << 20, 1 << 20, kUnlisted, 0, "other", "data", "", "", "data"},
      {1, 3, 3 << 20, 1 << 20, kBasic, 0, "windows", "Second", " c: ", "NTFS", ""},
  };
  return {mbr, gpt};
}

TEST(Lookups, PartitionByDriveLetter) {
  const auto disks = TwoDisks();
  // After trimming and upper-casing, disk 0 partition 1 and disk 1 partition 3 both match; the
  // earlier disk wins.
  auto c = PartitionByDriveLetter(disks, " c: ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->DiskNumber, 0);
  EXPECT_EQ(c->PartitionNumber, 1);
  auto d = PartitionByDriveLetter(disks, "D:");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Label, "Data");
  // Several partitions have no letter, and a blank request must not return one of them.
  EXPECT_FALSE(PartitionByDriveLetter(disks, "").has_value());
  EXPECT_FALSE(PartitionByDriveLetter(disks, "  ").has_value());
  EXPECT_FALSE(PartitionByDriveLetter(disks, "E:").has_value());
  // The colon is part of the comparison and is not added to the request.
  EXPECT_FALSE(PartitionByDriveLetter(disks, "D").has_value());
}

TEST(Lookups, NonWindowsPartitions) {
  const auto disks = TwoDisks();
  // Reduces partitions to pairs of disk and partition number, which also shows the order of the
  // result.
  auto numbers = [](const std::vector<Partition>& parts) {
    std::vector<std::pair<int, int>> out;
    for (const Partition& p : parts) out.push_back({p.DiskNumber, p.PartitionNumber});
    return out;
  };
  // The extended container and the empty swap partition are left out.
  EXPECT_EQ(numbers(NonWindowsOnDisks(disks, {0})), (std::vector<std::pair<int, int>>{{0, 5}}));
  // Disk 1 adds only partition 2, whose role is other; its two windows partitions stay out.
  EXPECT_EQ(numbers(NonWindowsOnDisks(disks, {0, 1})),
            (std::vector<std::pair<int, int>>{{0, 5}, {1, 2}}));
  // A disk number that is not in the list selects nothing, and an empty set does not stand for all
  // disks.
  EXPECT_TRUE(NonWindowsOnDisks(disks, {7}).empty());
  EXPECT_TRUE(NonWindowsOnDisks(disks, {}).empty());

  EXPECT_TRUE(HasNonWindowsPartitions(disks));
  // Only the extended container is non-Windows: it still counts.
  std::vector<Disk> only_extended = {disks[0]};
  // Leaves the windows partition and the container, so the two functions have to disagree below.
  only_extended[0].Partitions = {disks[0].Partitions[0], disks[0].Partitions[1]};
  EXPECT_TRUE(HasNonWindowsPartitions(only_extended));
  EXPECT_TRUE(NonWindowsOnDisks(only_extended, {0}).empty());
  // Removes the container, and with it the last non-Windows entry.
  only_extended[0].Partitions.pop_back();
  EXPECT_FALSE(HasNonWindowsPartitions(only_extended));
  EXPECT_FALSE(HasNonWindowsPartitions({}));
}

TEST(Json, DiskAndPartition) {
  auto disks = TwoDisks();
  disks[1].Size = 1000;
  // Vendor, product and serial stay empty and have to be missing from the output, while these two
  // fields appear.
  disks[1].BusType = "NVMe";
  disks[1].DiskGUID = "5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D";
  disks[1].Partitions.resize(1);
  // No form is passed, and the partition still has its disk_number, so the default is the model
  // form. Its MBR type of 0 is left out.
  EXPECT_EQ(JsonCompact(ToJson(disks[1])),
            R"({"number":1,"size":1000,"bytes_per_sector":512,"partition_style":"gpt",)"
            R"("bus_type":"NVMe","disk_guid":"5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D",)"
            R"("partitions":[{"disk_number":1,"partition_number":1,"offset":1048576,)"
            R"("size":1048576,"type_guid":"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",)"
            R"("role":"windows","label":"Data","drive_letter":"D:","filesystem":"NTFS",)"
            R"("gpt_type":"Basic data"}]})");
  // Number and size are written even when 0, unlike the optional text fields. The 512 comes from
  // the default of Disk, since nothing sets it here.
  Disk empty;
  empty.PartitionStyle = "raw";
  EXPECT_EQ(JsonCompact(ToJson(empty)),
            R"({"number":0,"size":0,"bytes_per_sector":512,"partition_style":"raw",)"
            R"("partitions":null})");
  // Numbers appear in decimal: the offset 102 << 20 is 106954752, the size 50 << 20 is 52428800,
  // and type 0x83 is 131.
  EXPECT_EQ(JsonCompact(ToJson(disks[0].Partitions[2])),
            R"({"disk_number":0,"partition_number":5,"offset":106954752,"size":52428800,)"
            R"("mbr_type":131,"role":"linux"})");
}

}  // namespace
}  // namespace kv::disklayout
