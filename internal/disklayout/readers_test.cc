/*
 * Checks the path candidates, the volume opener and both readers against fake devices that hold
 * their bytes in memory. A test registers a device under one exact path, then looks at which paths
 * were opened, which bytes came back and how the error reads. The device contents depend on the
 * position, so a read from a wrong offset shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include "internal/base/eof.h"
#include "internal/disklayout/disklayout.h"
#include "internal/disklayout/disklayout_internal.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/fake_device_io.h"

namespace kv::disklayout {
namespace {

using platform::testing::FakeDeviceIo;

// The factor 7 is odd, so i * 7 passes through all 256 byte values before it repeats. The term i /
// 251 shifts the sequence, so bytes 256 positions apart still differ, by 1 or 2.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The order is compared too, because OpenVolumeDevice keeps the first candidate that opens.
TEST(VolumeOpenCandidates, Table) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  // Inputs already in the \\?\GLOBALROOT form give three candidates since the rewritten form
  // repeats them; the other two shadow copy inputs give four. A volume GUID path has no other
  // spelling and only loses its backslash. Backslashes alone and the empty path give an empty
  // list.
  const std::vector<Case> cases = {
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\",
       {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12",
        "\\\\.\\HarddiskVolumeShadowCopy12", "\\\\?\\HarddiskVolumeShadowCopy12"}},
      {"\\Device\\HarddiskVolumeShadowCopy3",
       {"\\Device\\HarddiskVolumeShadowCopy3",
        "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", "\\\\.\\HarddiskVolumeShadowCopy3",
        "\\\\?\\HarddiskVolumeShadowCopy3"}},
      {"\\\\.\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7",
       {"\\\\.\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7",
        "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7", "\\\\.\\HarddiskVolumeShadowCopy7",
        "\\\\?\\HarddiskVolumeShadowCopy7"}},
      {"  \\\\?\\globalroot\\device\\harddiskvolumeshadowcopy5\\\\ ",
       {"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy5", "\\\\.\\harddiskvolumeshadowcopy5",
        "\\\\?\\harddiskvolumeshadowcopy5"}},
      {"d:\\", {"d:", "\\\\.\\D:", "\\\\?\\D:"}},
      {"\\\\.\\C:", {"\\\\.\\C:"}},
      {"\\\\?\\Volume{11111111-0000-0000-0000-000000000001}\\",
       {"\\\\?\\Volume{11111111-0000-0000-0000-000000000001}"}},
      {"\\\\\\", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::VolumeOpenCandidates(c.path), c.want);
  }
}

TEST(NormalizeShadowDevicePath, Forms) {
  // The prefix is recognized in any case, while "device" keeps its lower case in the result.
  EXPECT_EQ(internal::NormalizeShadowDevicePath("\\device\\HarddiskVolumeShadowCopy1\\"),
            "\\\\?\\GLOBALROOT\\device\\HarddiskVolumeShadowCopy1");
  EXPECT_EQ(
      internal::NormalizeShadowDevicePath("\\\\.\\GlobalRoot\\Device\\HarddiskVolumeShadowCopy2"),
      "\\\\?\\GlobalRoot\\Device\\HarddiskVolumeShadowCopy2");
  EXPECT_EQ(internal::NormalizeShadowDevicePath("C:\\"), "C:");
  // The name is found behind any leading text and keeps its capitals.
  EXPECT_EQ(internal::ShadowCopyName("x\\HARDDISKVOLUMESHADOWCOPY9\\"),
            "HARDDISKVOLUMESHADOWCOPY9");
  EXPECT_EQ(internal::ShadowCopyName("C:\\"), "");
}

TEST(OpenVolumeDevice, FirstCandidateThatOpens) {
  FakeDeviceIo io;
  // Only the fourth and last candidate is registered, so the three before it have to fail without
  // ending the search.
  io.Add("\\\\?\\HarddiskVolumeShadowCopy3").data = Pattern(100);
  // The declared size of 60 is smaller than the 100 bytes of data, which the reads below rely on.
  auto reader = OpenVolumeDevice(" \\Device\\HarddiskVolumeShadowCopy3\\ ", 60, io);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ((*reader)->Path(), "\\\\?\\HarddiskVolumeShadowCopy3");
  EXPECT_EQ((*reader)->Size(), 60);
  // Failed attempts are recorded as well, hence four entries for one reader.
  const auto opens = io.Opens();
  ASSERT_EQ(opens.size(), 4u);
  for (const auto& open : opens) {
    EXPECT_EQ(open.access, platform::GENERIC_READ);
    EXPECT_EQ(open.share,
              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE);
    EXPECT_EQ(open.disposition, platform::OPEN_EXISTING);
    EXPECT_EQ(open.flags, 0u);
  }
  // The declared size ends the device early.
  std::vector<std::uint8_t> buf(50);
  // Of the 50 bytes asked for, 60 - 40 = 20 lie within the declared size.
  auto n = (*reader)->ReadAt(buf, 40);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 20u);
  const Bytes data = Pattern(100);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), Bytes(data.begin() + 40, data.begin() + 60));
  // An offset equal to the size is already the end, although the device has data there.
  n = (*reader)->ReadAt(buf, 60);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF));
  EXPECT_TRUE((*reader)->Close().has_value());
  // The second call finds no handle and succeeds.
  EXPECT_TRUE((*reader)->Close().has_value());
  EXPECT_EQ(io.OpenHandles(), 0);
}

TEST(OpenVolumeDevice, Errors) {
  FakeDeviceIo io;
  // Blanks alone are refused before any candidate is built, so the message has no list of tried
  // paths.
  auto empty = OpenVolumeDevice(" \t", 10, io);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(ErrEmptyVolumeDevicePath));
  EXPECT_EQ(empty.error().message(), "volume device path is empty");

  // The first two candidates do not exist and the third refuses access. The message therefore ends
  // with the access error, the last one seen.
  io.Add("\\\\?\\D:").open_error = platform::Win32Error(platform::ERROR_ACCESS_DENIED);
  auto none = OpenVolumeDevice("d:\\", 10, io);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(
      none.error().message(),
      "open volume device d:\\ (tried d: | \\\\.\\D: | \\\\?\\D:): アクセスが拒否されました。");
  // The Windows error code can still be found beneath the added text.
  EXPECT_TRUE(none.error().Has(platform::Win32Code(platform::ERROR_ACCESS_DENIED)));

  // Two backslashes are not blank and pass the first check, but trimming leaves nothing to try,
  // hence the empty list in the message.
  auto nothing = OpenVolumeDevice("\\\\", 10, io);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(nothing.error().Is(ErrNoCandidatePaths));
  EXPECT_EQ(nothing.error().message(), "open volume device \\\\ (tried ): no candidate paths");
}

TEST(VolumeReader, ReadErrorWrapped) {
  FakeDeviceIo io;
  auto& dev = io.Add("\\\\.\\E:");
  dev.data = Pattern(10);
  // Opening succeeds and only reading fails, so the error has to come through ReadAt. It names
  // \\.\E:, the path that opened, and offset 3.
  dev.read_error = platform::Win32Error(platform::ERROR_CRC);
  auto reader = OpenVolumeDevice("E:", 10, io);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  std::vector<std::uint8_t> buf(4);
  auto n = (*reader)->ReadAt(buf, 3);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(),
            "read \\\\.\\E: @3: データ エラー (巡回冗長検査 (CRC) エラー) です。");
  EXPECT_TRUE(n.error().Has(platform::Win32Code(platform::ERROR_CRC)));
}

// The partition covers bytes 5000 to 15000 of a 20000-byte disk. Data on both sides of it means
// that a read straying outside would return bytes instead of failing by itself.
class PartitionReaderTest : public ::testing::Test {
 protected:
  PartitionReaderTest() : disk_(Pattern(20000)) {
    io_.Add("\\\\.\\PhysicalDrive2").data = disk_;
    part_.DiskNumber = 2;
    part_.PartitionNumber = 1;
    part_.Offset = 5000;
    part_.Size = 10000;
  }

  // Reference copy of the disk contents, from which the expected bytes are cut.
  Bytes disk_;
  FakeDeviceIo io_;
  Partition part_;
};

TEST_F(PartitionReaderTest, ReadsWithinThePartition) {
  auto reader = OpenPartition(2, part_, io_);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ((*reader)->Size(), 10000);
  struct Case {
    std::int64_t offset;
    std::size_t want;  // bytes; 0 for end of file
  };
  // At 8192 only 10000 - 8192 = 1808 bytes remain, and at 9999 just one. Offsets 10000 and -1
  // would be disk bytes 15000 and 4999, which exist, so their end of file comes from the
  // partition's bounds.
  const std::vector<Case> cases = {{0, 4096},  {8192, 1808}, {9999, 1},
                                   {10000, 0}, {20000, 0},   {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> buf(4096, 0xEE);
    auto n = (*reader)->ReadAt(buf, c.offset);
    if (c.want == 0) {
      ASSERT_FALSE(n.has_value());
      EXPECT_TRUE(n.error().Is(ErrEOF));
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_EQ(*n, c.want);
    // Reader offsets count from the start of the partition, so its 5000 bytes are added to find
    // the place on the disk.
    const auto from = disk_.begin() + 5000 + c.offset;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.want), Bytes(from, from + c.want));
  }
  EXPECT_TRUE((*reader)->Close().has_value());
  EXPECT_EQ(io_.OpenHandles(), 0);
}

TEST_F(PartitionReaderTest, DriveShorterThanThePartition) {
  // The partition now claims bytes 15000 to 25000, 5000 more than the disk has.
  part_.Offset = 15000;
  auto reader = OpenPartition(2, part_, io_);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  std::vector<std::uint8_t> buf(4096);
  // Disk byte 19000 has 1000 bytes after it, so the read comes back short without an error.
  auto n = (*reader)->ReadAt(buf, 4000);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1000u);
  // This is disk byte 20000, the end of the device but inside the declared partition. The device
  // returns nothing, which has to become ErrEOF or a read loop would not stop.
  n = (*reader)->ReadAt(buf, 5000);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF));
}

TEST_F(PartitionReaderTest, ErrorsUnchanged) {
  auto missing = OpenPartition(3, part_, io_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open physical drive 3: 指定されたファイルが見つかりません。");

  io_.Add("\\\\.\\PhysicalDrive2").read_error = platform::Win32Error(platform::ERROR_CRC);
  auto reader = OpenPartition(2, part_, io_);
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> buf(16);
  auto n = (*reader)->ReadAt(buf, 0);
  ASSERT_FALSE(n.has_value());
  // Unlike VolumeReader, the partition reader adds neither path nor offset to a failed read.
  EXPECT_EQ(n.error().message(), "データ エラー (巡回冗長検査 (CRC) エラー) です。");
}

}  // namespace
}  // namespace kv::disklayout
