/*
 * Pins the exact JSON of the disk layout and disaster recovery blocks and reads it back. Fixed
 * records are encoded and compared with literal text, which fixes key order, left-out keys and
 * escaping. The same records are then parsed and compared as values, so that a field lost on the
 * way shows up. The last test gives the readers hand-written JSON with odd case, an unknown key
 * and bad values.
 */
#include "internal/repository/disk_layout_record.h"

#include <gtest/gtest.h>

namespace kv::repository {
namespace {

// A GPT system disk and an MBR data disk, and a disk without partitions.
std::vector<disklayout::Disk> FixedDisks() {
  // Fields are given by position here and below, so the values must follow the declaration order
  // of disklayout::Disk and disklayout::Partition.
  disklayout::Disk gpt{0,         512110190592, 512,
                       "gpt",     "NVMe",       "Samsung",
                       "SSD 980", "S64DNX0",    "5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D",
                       {}};
  // Partition numbers 1 and 3 leave a gap, so a position in the list does not give the number:
  // index 1 is partition 3.
  gpt.Partitions = {
      {0, 1, 1048576, 104857600, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0, "efi",
       "EFI system partition", "", "", "EFI system partition"},
      {0, 3, 122683392, 511000000000, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, "windows",
       "Windows <OS>", "C:", "NTFS", "Basic data partition"},
  };
  disklayout::Disk mbr{1, 8388608, 512, "mbr", "", "", "", "", "", {}};
  // 0x83 is written as decimal 131 under mbr_type, while the empty GUID, label and other texts
  // leave no key. The GPT partitions above have 0 in that field and get no mbr_type.
  mbr.Partitions = {{1, 1, 1048576, 1048576, "", 0x83, "linux", "", "", "", ""}};
  disklayout::Disk raw{2, 4096, 4096, "raw", "USB", "", "", "", "", {}};
  return {gpt, mbr, raw};
}

TEST(DiskLayout, NoDisksNoLayout) { EXPECT_FALSE(disksToLayoutMetadata({}).has_value()); }

TEST(DiskLayout, GoldenJson) {
  auto layout = disksToLayoutMetadata(FixedDisks());
  ASSERT_TRUE(layout.has_value());
  // Set after the conversion because disksToLayoutMetadata clears image paths.
  layout->Disks[0].Partitions[1].ImagePath = "@partition/d0/p3";
  // The disk without partitions is written with null and not an empty list, and the angle brackets
  // in the label come out as Unicode escapes.
  EXPECT_EQ(JsonIndent(ToJson(*layout)), R"({
  "version": 1,
  "disks": [
    {
      "number": 0,
      "size": 512110190592,
      "bytes_per_sector": 512,
      "partition_style": "gpt",
      "bus_type": "NVMe",
      "vendor": "Samsung",
      "product": "SSD 980",
      "serial": "S64DNX0",
      "disk_guid": "5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D",
      "partitions": [
        {
          "partition_number": 1,
          "offset": 1048576,
          "size": 104857600,
          "type_guid": "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
          "role": "efi",
          "label": "EFI system partition",
          "gpt_type": "EFI system partition"
        },
        {
          "partition_number": 3,
          "offset": 122683392,
          "size": 511000000000,
          "type_guid": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
          "role": "windows",
          "label": "Windows \u003cOS\u003e",
          "drive_letter": "C:",
          "filesystem": "NTFS",
          "gpt_type": "Basic data partition",
          "image_path": "@partition/d0/p3"
        }
      ]
    },
    {
      "number": 1,
      "size": 8388608,
      "bytes_per_sector": 512,
      "partition_style": "mbr",
      "partitions": [
        {
          "partition_number": 1,
          "offset": 1048576,
          "size": 1048576,
          "mbr_type": 131,
          "role": "linux"
        }
      ]
    },
    {
      "number": 2,
      "size": 4096,
      "bytes_per_sector": 4096,
      "partition_style": "raw",
      "bus_type": "USB",
      "partitions": null
    }
  ]
}
)");

  // The null partitions of disk 2 have to come back as an empty list for the two layouts to
  // compare equal.
  auto parsed = ParseJson(JsonCompact(ToJson(*layout)));
  ASSERT_TRUE(parsed.has_value());
  DiskLayoutMetadata back;
  ASSERT_TRUE(FromJson(*parsed, back).has_value());
  EXPECT_EQ(back, *layout);
}

TEST(DisasterRecovery, GoldenJson) {
  DisasterRecoveryMetadata gpt;
  gpt.SystemRoot = "C:\\";
  gpt.Layout = kLayoutExactGPT;
  // Firmware, partition style and MBR are empty and the target disk is 0, so only three keys
  // remain.
  EXPECT_EQ(JsonIndent(ToJson(gpt)), R"({
  "version": 1,
  "system_root": "C:\\",
  "layout": "exact-gpt"
}
)");
  // A nonzero disk number brings target_disk back, as the last key.
  gpt.TargetDisk = 1;
  EXPECT_EQ(JsonCompact(ToJson(gpt)),
            R"({"version":1,"system_root":"C:\\","layout":"exact-gpt","target_disk":1})");

  DisasterRecoveryMetadata exact;
  exact.Firmware = "bios";
  exact.PartitionStyle = "mbr";
  // Only one of the four primary entries is filled; the other three are written with zeros and not
  // dropped. The signature 0x12345678 becomes decimal 305419896, and the bytes 55 AA become the
  // Base64 text "Vao=". The sector sizes are not set here, yet are written as 512.
  mbr::Metadata records;
  records.DiskNumber = 2;
  records.Size = 8388608;
  records.Signature = 0x12345678;
  records.LBA0 = Bytes{0x55, 0xAA};
  records.Primary[0] = {0x07, 2048, 2048, true};
  exact.MBR = records;
  exact.SystemRoot = "C:\\";
  exact.Layout = kLayoutExactMBR;
  exact.TargetDisk = 2;
  EXPECT_EQ(JsonCompact(ToJson(exact)),
            R"({"firmware":"bios","partition_style":"mbr","mbr":{"disk_number":2,)"
            R"("size":8388608,"logical_sector":512,"physical_sector":512,)"
            R"("disk_signature":305419896,"lba0":"Vao=","primary":[)"
            R"({"type":7,"start_lba":2048,"sectors":2048,"active":true},)"
            R"({"type":0,"start_lba":0,"sectors":0,"active":false},)"
            R"({"type":0,"start_lba":0,"sectors":0,"active":false},)"
            R"({"type":0,"start_lba":0,"sectors":0,"active":false}]},)"
            R"("version":1,"system_root":"C:\\","layout":"exact-mbr","target_disk":2})");

  // An empty system root and layout are still written.
  EXPECT_EQ(JsonCompact(ToJson(DisasterRecoveryMetadata{})),
            R"({"version":1,"system_root":"","layout":""})");

  // By now gpt has target disk 1, so both blocks carry a disk number through the round trip.
  for (const DisasterRecoveryMetadata& block : {gpt, exact}) {
    auto parsed = ParseJson(JsonCompact(ToJson(block)));
    ASSERT_TRUE(parsed.has_value());
    DisasterRecoveryMetadata back;
    ASSERT_TRUE(FromJson(*parsed, back).has_value());
    EXPECT_EQ(back, block);
  }
}

TEST(DisasterRecovery, LenientRead) {
  // Keys in another case still match, the unknown "extra" is skipped and the null leaves MBR
  // absent. The text has no version, so the field keeps its default of 1.
  auto parsed = ParseJson(
      R"({"LAYOUT":"unsupported-mbr","System_Root":"D:\\","target_disk":3,"extra":[1],"mbr":null})");
  ASSERT_TRUE(parsed.has_value());
  DisasterRecoveryMetadata b;
  ASSERT_TRUE(FromJson(*parsed, b).has_value());
  EXPECT_EQ(b.Layout, "unsupported-mbr");
  EXPECT_EQ(b.SystemRoot, "D:\\");
  EXPECT_EQ(b.TargetDisk, 3);
  EXPECT_EQ(b.Version, 1);
  EXPECT_FALSE(b.MBR.has_value());

  // The key in front of the cause tells the caller which value has the wrong kind.
  auto bad = ParseJson(R"({"target_disk":"one"})");
  ASSERT_TRUE(bad.has_value());
  auto r = FromJson(*bad, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("target_disk: ")) << r.error().message();

  // Each level puts its own prefix in front, so the message leads from the disk through the
  // partition to the size, which cannot be negative.
  auto layout = ParseJson(R"({"disks":[{"number":1,"partitions":[{"size":-1}]}]})");
  ASSERT_TRUE(layout.has_value());
  DiskLayoutMetadata l;
  auto lr = FromJson(*layout, l);
  ASSERT_FALSE(lr.has_value());
  EXPECT_TRUE(lr.error().message().starts_with("disks[0]: partitions[0]: size: "))
      << lr.error().message();
}

}  // namespace
}  // namespace kv::repository
