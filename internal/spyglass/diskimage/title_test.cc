/*
 * Pins the outcomes of the title helpers: byte sizes as text, partition paths as numbers, and an
 * image row merged with a disk layout. The first two groups run tables of inputs through one
 * function. The describe tests build a row with Row, pass it through describePartition and compare
 * fields, title and compact JSON, so a change in key order or in the two-blank joins shows up
 * here.
 */
#include "internal/spyglass/diskimage/title.h"

#include <gtest/gtest.h>

namespace kv::spyglass::diskimage {
namespace {

// Covers the clamp of negative sizes and both sides of the first unit step: 1023 stays in bytes,
// 1024 becomes 1.0 KB, and 1536 / 1024 gives 1.5 KB. 2048 TB stays in TB because no larger unit
// follows.
TEST(FormatByteSizeTest, Forms) {
  struct Case {
    std::int64_t bytes;
    std::string want;
  } cases[] = {
      {-5, "0 bytes"},  {0, "0 bytes"},        {1023, "1023 bytes"},  {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {2LL << 30, "2.0 GB"}, {1LL << 40, "1.0 TB"}, {2048LL << 40, "2048.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatByteSize(c.bytes), c.want) << c.bytes;
}

// The twenty-digit disk number does not fit 64 bits and must give nullopt, not a wrapped value.
// Missing digits, an extra path part and a missing "@" are refused too.
TEST(ParsePartitionPathTest, Table) {
  struct Case {
    std::string path;
    std::optional<PartitionNumbers> want;
  } cases[] = {
      {"@partition/d0/p1", PartitionNumbers{0, 1}},
      {" @PARTITION\\D12\\P3 ", PartitionNumbers{12, 3}},
      {"@partition/d0/p", std::nullopt},
      {"@partition/d0/p1/x", std::nullopt},
      {"@partition/dx/p1", std::nullopt},
      {"@partition/d99999999999999999999/p1", std::nullopt},
      {"partition/d0/p1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = parsePartitionPath(c.path);
    // ASSERT ends the test on a mismatch, so c.want is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->disk, c.want->disk);
      EXPECT_EQ(got->partition, c.want->partition);
    }
  }
}

repository::FileEntry Row(const std::string& path, std::int64_t size) {
  repository::FileEntry row;
  row.Path = path;
  row.Size = size;
  row.VersionType = "partition_image";
  return row;
}

TEST(DescribePartitionTest, WithoutManifestTheTitleShowsThePathNumbers) {
  const partitionInfo info = describePartition(std::nullopt, Row("@partition/d1/p2", 1536));
  EXPECT_EQ(info.title, "ディスク1  パーティション2  1.5 KB");
  // With no layout the file system, drive letter and label stay empty, so their keys are absent
  // from the JSON.
  EXPECT_EQ(JsonCompact(ToJson(info)),
            R"({"path":"@partition/d1/p2","title":"ディスク1  パーティション2  1.5 KB","disk":1,)"
            R"("partition":2,"size":1536})");
}

// The path gives disk 0, partition 3, so by_number matches first and sets fat32 and WRONG. by_path
// comes later, matches by its image path and replaces those values, the partition number (4) and
// the row's size of 100. Blanks and the drive's backslash are trimmed, and only the title
// upper-cases the file system.
TEST(DescribePartitionTest, ImagePathRecordWinsWhenLater) {
  repository::DiskLayoutMetadata layout;
  repository::DiskLayoutRecord disk;
  disk.Number = 0;
  repository::PartitionLayoutRecord by_number;
  by_number.PartitionNumber = 3;
  by_number.Filesystem = "fat32";
  by_number.Label = "WRONG";
  repository::PartitionLayoutRecord by_path;
  by_path.PartitionNumber = 4;
  by_path.ImagePath = "@partition/d0/p3";
  by_path.Filesystem = " ntfs ";
  by_path.DriveLetter = "C:\\";
  by_path.Size = 2LL << 30;
  by_path.Label = " Windows ";
  disk.Partitions = {by_number, by_path};
  layout.Disks = {disk};
  const partitionInfo info = describePartition(layout, Row("@partition/d0/p3", 100));
  EXPECT_EQ(info.disk, 0);
  EXPECT_EQ(info.partition, 4);
  EXPECT_EQ(info.filesystem, "ntfs");
  EXPECT_EQ(info.drive_letter, "C:");
  EXPECT_EQ(info.size, 2LL << 30);
  EXPECT_EQ(info.volume_label, "Windows");
  EXPECT_EQ(info.title, "ディスク0  パーティション4  NTFS  C:  2.0 GB  [Windows]");
  EXPECT_EQ(
      JsonCompact(ImagesJson({info})),
      R"({"images":[{"path":"@partition/d0/p3","title":"ディスク0  パーティション4  NTFS  C:  2.0 GB  [Windows]",)"
      R"("disk":0,"partition":4,"filesystem":"ntfs","drive_letter":"C:","size":2147483648,)"
      R"("volume_label":"Windows"}]})");

  // A record matched by numbers only keeps the row's size when its own is 0.
  std::swap(layout.Disks[0].Partitions[0], layout.Disks[0].Partitions[1]);
  const partitionInfo later = describePartition(layout, Row("@partition/d0/p3", 100));
  // The numbers record no longer matches once the path record set partition 4.
  EXPECT_EQ(later.partition, 4);
  EXPECT_EQ(later.volume_label, "Windows");
}

}  // namespace
}  // namespace kv::spyglass::diskimage
