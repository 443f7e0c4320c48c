/*
 * Checks the conversion of an NTFS-style cluster bitmap into used byte ranges, and the rounding of
 * such ranges to blocks, against a fake volume instead of a real disk. Volume builds a fake whose
 * size, geometry and bitmap agree; a test then alters it, registers it with a FakeVolumeIo, calls
 * UsedRanges and compares the ranges or the exact error text. The fake also records requests,
 * opens and closes, so tests can check how the bitmap was paged and that the handle was released.
 * In the bit strings the leftmost character is the lowest cluster. The path and alignment tests
 * need no fake.
 */
#include "internal/volumebitmap/volumebitmap.h"

#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/fake_volume_io.h"
#include "internal/volumebitmap/range_printer_testing.h"
#include "internal/volumebitmap/volumebitmap_internal.h"

namespace kv::volumebitmap {

namespace {

using platform::testing::BitmapAnswer;
using platform::testing::FakeVolume;
using platform::testing::FakeVolumeIo;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A volume "C:\" of `clusters` clusters of `cluster_size` bytes (4 KiB as 8 sectors
// of 512 bytes) whose bitmap is `bits`.
FakeVolume Volume(std::uint64_t clusters, Bytes bitmap, std::uint32_t cluster_size = 4096) {
  FakeVolume v;
  v.device = "\\\\.\\C:";
  v.root = "C:\\";
  // The size is an exact multiple of the cluster size, which UsedRanges insists on. Tests that
  // want a mismatch change this field afterwards.
  v.space.total_bytes = clusters * cluster_size;
  v.geometry.bytes_per_sector = 512;
  // The division is exact for multiples of 512: 4096 gives 8 sectors. Tests for odd cluster sizes
  // overwrite the geometry fields instead of passing such a size here.
  v.geometry.sectors_per_cluster = cluster_size / 512;
  v.geometry.total_clusters = static_cast<std::uint32_t>(clusters);
  v.clusters = clusters;
  v.bitmap = std::move(bitmap);
  return v;
}

// A path yields two spellings of one volume: the root ends in exactly one backslash and the device
// has none, because Windows takes "\\.\C:" as the volume but "\\.\C:\" as its root folder.
TEST(BitmapPathsTest, SplitsRootAndDevice) {
  struct Case {
    std::string in, root, device;
  };
  // Drive letters come out in upper case, surrounding blanks go, and anything after the drive is
  // dropped, so " \td:\Users\x \n" gives "D:\". Device-style paths keep their name and letter
  // case; forward slashes turn into backslashes and repeated trailing ones collapse.
  const std::vector<Case> cases = {
      {"C:\\", "C:\\", "\\\\.\\C:"},
      {"c:/", "C:\\", "\\\\.\\C:"},
      {"c:", "C:\\", "\\\\.\\C:"},
      {" \td:\\Users\\x \n", "D:\\", "\\\\.\\D:"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4"},
      {"//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy4//",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4"},
      {"\\\\.\\HarddiskVolume2", "\\\\.\\HarddiskVolume2\\", "\\\\.\\HarddiskVolume2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = internal::BitmapPaths(c.in);
    // ASSERT leaves the test at once, since the result holds no paths to read after an error.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->root, c.root);
    EXPECT_EQ(p->device, c.device);
  }
}

TEST(BitmapPathsTest, RejectsOtherPaths) {
  struct Case {
    std::string in, error;
  };
  // Blank input has its own message. "Unsupported" is for paths that are neither a drive nor a
  // device prefix, while "invalid" is for a device prefix with no name behind it. The text quotes
  // the input untrimmed, hence the two blanks after the colon in the last case.
  const std::vector<Case> cases = {
      {"", "volume root is empty"},
      {" \t ", "volume root is empty"},
      {"D", "unsupported volume path: D"},
      {"\\Data", "unsupported volume path: \\Data"},
      {"\\\\server\\share", "unsupported volume path: \\\\server\\share"},
      {"\\\\?\\", "invalid volume path: \\\\?\\"},
      {" \\\\.\\\\\\ ", "invalid volume path:  \\\\.\\\\\\ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = internal::BitmapPaths(c.in);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
  }
}

// Set bits become byte ranges by multiplying with the 4096-byte cluster size: "011" has clusters 1
// and 2 set, which gives offset 4096 and length 8192. A bitmap with no used cluster inside the
// volume is answered with the whole volume, so a caller reads too much rather than nothing.
TEST(UsedRangesTest, RangesFromBitmap) {
  struct Case {
    const char* name;
    std::uint64_t clusters;
    Bytes bitmap;
    // Counts bitmap bytes without the answer's header. A limit of 1 returns 8 clusters per answer,
    // so 24 clusters take requests at 0, 8 and 16; a limit of 2 returns 16, so 20 clusters take
    // requests at 0 and 16.
    std::size_t max_answer_bytes;  // 0: whole answers
    std::vector<Range> want;
    std::vector<std::int64_t> asked;  // starting clusters of the requests
  };
  // The paging cases put runs on page edges. In "00000011 11000000 00000001" clusters 6 to 9 span
  // two answers and must come out as one range of four clusters, so an open run has to be carried
  // from one answer to the next.
  const std::vector<Case> cases = {
      {"two clusters at the end", 3, FakeVolumeIo::Bits("011"), 0, {{4096, 8192}}, {0}},
      {"neighbours merge, a gap splits",
       4,
       FakeVolumeIo::Bits("1101"),
       0,
       {{0, 8192}, {12288, 4096}},
       {0}},
      {"no bit set gives the whole volume",
       16,
       FakeVolumeIo::Bits("0000000000000000"),
       0,
       {{0, 16 * 4096}},
       {0}},
      {"full volume", 16, FakeVolumeIo::Bits("1111111111111111"), 0, {{0, 16 * 4096}}, {0}},
      {"bits past the last cluster are ignored", 3, {0xFF}, 0, {{0, 3 * 4096}}, {0}},
      {"only bits past the end: whole volume",
       3,
       FakeVolumeIo::Bits("00011111"),
       0,
       {{0, 3 * 4096}},
       {0}},
      {"run crossing pages merges",
       24,
       FakeVolumeIo::Bits("00000011 11000000 00000001"),
       1,
       {{6 * 4096, 4 * 4096}, {23 * 4096, 4096}},
       {0, 8, 16}},
      {"page ends on a set bit, next begins clear",
       24,
       FakeVolumeIo::Bits("00000001 00000000 10000000"),
       1,
       {{7 * 4096, 4096}, {16 * 4096, 4096}},
       {0, 8, 16}},
      {"two-byte pages",
       20,
       FakeVolumeIo::Bits("10000000 00000001 1111"),
       2,
       {{0, 4096}, {15 * 4096, 5 * 4096}},
       {0, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumeIo io;
    FakeVolume v = Volume(c.clusters, c.bitmap);
    v.max_answer_bytes = c.max_answer_bytes;
    io.AddVolume(v);
    // The lower-case drive without a backslash must still reach the fake's device "\\.\C:".
    auto got = UsedRanges("c:", io);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TotalSize, c.clusters * 4096);
    EXPECT_EQ(got->Ranges, c.want);
    // The request positions prove that each page continues where the previous answer stopped, with
    // no cluster asked twice or skipped.
    std::vector<std::int64_t> asked;
    for (const auto& r : io.Requests()) asked.push_back(r.starting_lcn);
    EXPECT_EQ(asked, c.asked);
    // One handle serves all pages of a volume and is closed by the time the result is returned.
    EXPECT_EQ(io.Opened(), 1);
    EXPECT_EQ(io.Closed(), 1);
  }
}

// More clusters than one 1 MiB slice covers: the walk asks in slices of at most
// 1 MiB of bitmap, by starting cluster, and a run across a slice edge is one range.
TEST(UsedRangesTest, LargeVolumeInSlices) {
  // One bitmap byte covers 8 clusters, so 1 MiB of bitmap covers 8,388,608 of them.
  const std::uint64_t slice = 8 * MiB;  // clusters per 1 MiB of bitmap
  const std::uint64_t clusters = 2 * slice + 5;
  // Rounded up to whole bytes: the 5 clusters beyond two full slices need one more byte, 2,097,153
  // in all.
  Bytes bitmap((clusters + 7) / 8, 0);
  // Within a byte the lowest bit is the lowest cluster. Cluster slice - 1 is therefore bit 7 of
  // the first slice's last byte, and cluster slice is bit 0 of the next byte, which makes them
  // neighbours across the edge.
  auto set = [&](std::uint64_t c) { bitmap[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8)); };
  set(0);
  set(slice - 1);
  set(slice);
  set(clusters - 1);
  FakeVolumeIo io;
  io.AddVolume(Volume(clusters, bitmap));
  auto got = UsedRanges("C:\\", io);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<Range> want = {
      {0, 4096}, {(slice - 1) * 4096, 2 * 4096}, {(clusters - 1) * 4096, 4096}};
  EXPECT_EQ(got->Ranges, want);
  auto requests = io.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].starting_lcn, 0);
  // The 16 bytes are the header in front of the bits: the starting cluster and the bitmap size, 8
  // bytes each. The final request asks for just the one byte still needed, giving 17.
  EXPECT_EQ(requests[0].output_size, MiB + 16);
  EXPECT_EQ(requests[1].starting_lcn, static_cast<std::int64_t>(slice));
  EXPECT_EQ(requests[1].output_size, MiB + 16);
  EXPECT_EQ(requests[2].starting_lcn, static_cast<std::int64_t>(2 * slice));
  EXPECT_EQ(requests[2].output_size, 1u + 16);
}

// The last cluster of a volume whose size is no multiple of the cluster size ends
// at the volume's end.
TEST(UsedRangesTest, LastClusterCutAtVolumeEnd) {
  FakeVolumeIo io;
  io.AddVolume(Volume(3, FakeVolumeIo::Bits("101")));
  auto handle = io.OpenVolume("\\\\.\\C:", 0x80000000, 3);
  ASSERT_TRUE(handle);
  // Calls the inner step directly, because UsedRanges itself refuses a size that is no multiple of
  // the cluster. Of 10000 bytes the third cluster holds 10000 - 8192 = 1808, and its range must
  // not run past that.
  auto got = internal::UsedRangesFromHandle(**handle, "C:\\", 10000, 4096);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<Range> want = {{0, 4096}, {8192, 10000 - 8192}};
  EXPECT_EQ(got->Ranges, want);
  EXPECT_EQ(got->TotalSize, 10000u);

  // A zero size or a zero cluster size is refused, though the handle is good and has just
  // delivered a bitmap.
  for (auto [total, cluster] : {std::pair<std::uint64_t, std::uint64_t>{0, 4096}, {4096, 0}}) {
    auto bad = internal::UsedRangesFromHandle(**handle, "C:\\", total, cluster);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid volume geometry for C:\\");
  }
}

// Each script replaces the bitmap with prepared answers, so a reply can contradict itself or the
// volume. Output takes the starting cluster, the number of clusters the answer claims from there,
// and the bitmap bytes that follow the header.
TEST(UsedRangesTest, BadBitmapAnswers) {
  using platform::ERROR_ACCESS_DENIED;
  using platform::ERROR_MORE_DATA;
  using platform::ERROR_SUCCESS;
  const Bytes none;
  const Bytes one = {0x01};
  // Three bytes cover exactly the 24 clusters of the volume, so cases using them fail because of
  // the header. One byte covers 8 clusters and is right only for a partial answer.
  const Bytes three = {0x01, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<BitmapAnswer> script;  // the volume has 24 clusters
    std::string error;
  };
  // ERROR_MORE_DATA marks a valid partial answer, but it must bring at least a full header and one
  // bitmap byte, or the walk could not advance. In "second page elsewhere" the first byte moves
  // the walk to cluster 8, so a reply that starts at 0 again is refused.
  const std::vector<Case> cases = {
      {"failure",
       {{{}, ERROR_ACCESS_DENIED}},
       "FSCTL_GET_VOLUME_BITMAP C:\\: アクセスが拒否されました。"},
      {"short header", {{Bytes(15, 0), ERROR_SUCCESS}}, "incomplete volume bitmap for C:\\"},
      {"short header on more data",
       {{Bytes(8, 0), ERROR_MORE_DATA}},
       "incomplete volume bitmap for C:\\"},
      {"other starting cluster",
       {{FakeVolumeIo::Output(8, 16, three), ERROR_SUCCESS}},
       "invalid volume bitmap coverage for C:\\"},
      {"negative starting cluster",
       {{FakeVolumeIo::Output(-8, 24, three), ERROR_SUCCESS}},
       "invalid volume bitmap coverage for C:\\"},
      {"empty bitmap size",
       {{FakeVolumeIo::Output(0, 0, three), ERROR_SUCCESS}},
       "invalid volume bitmap coverage for C:\\"},
      {"partial without bytes",
       {{FakeVolumeIo::Output(0, 24, none), ERROR_MORE_DATA}},
       "truncated volume bitmap for C:\\"},
      {"complete with too few bytes",
       {{FakeVolumeIo::Output(0, 24, one), ERROR_SUCCESS}},
       "truncated volume bitmap for C:\\"},
      {"complete but short of the volume",
       {{FakeVolumeIo::Output(0, 8, one), ERROR_SUCCESS}},
       "incomplete volume bitmap coverage for C:\\"},
      {"second page elsewhere",
       {{FakeVolumeIo::Output(0, 24, one), ERROR_MORE_DATA},
        {FakeVolumeIo::Output(0, 24, three), ERROR_SUCCESS}},
       "invalid volume bitmap coverage for C:\\"},
      {"second page fails",
       {{FakeVolumeIo::Output(0, 24, one), ERROR_MORE_DATA}, {{}, ERROR_ACCESS_DENIED}},
       "FSCTL_GET_VOLUME_BITMAP C:\\: アクセスが拒否されました。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumeIo io;
    FakeVolume v = Volume(24, {});
    v.script.assign(c.script.begin(), c.script.end());
    io.AddVolume(v);
    auto got = UsedRanges("C:\\", io);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The handle is released on failure too, whether the first or the second answer was bad.
    EXPECT_EQ(io.Closed(), 1);
  }
}

// An answer that counts more clusters than the volume has: bits of clusters past
// the volume's end are ignored.
TEST(UsedRangesTest, AnswerLongerThanVolume) {
  FakeVolumeIo io;
  FakeVolume v = Volume(3, {});
  // The answer claims 8 clusters where the volume has 3. Of bits 1 to 7 just clusters 1 and 2
  // count, giving 8192 bytes from offset 4096.
  v.script.push_back({FakeVolumeIo::Output(0, 8, FakeVolumeIo::Bits("01111111"))});
  io.AddVolume(v);
  auto got = UsedRanges("C:\\", io);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<Range> want = {{4096, 8192}};
  EXPECT_EQ(got->Ranges, want);
}

TEST(UsedRangesTest, FailureKeepsWindowsCode) {
  FakeVolumeIo io;
  FakeVolume v = Volume(24, {});
  v.script.push_back({{}, platform::ERROR_INVALID_FUNCTION});
  io.AddVolume(v);
  auto got = UsedRanges("C:\\", io);
  ASSERT_FALSE(got);
  // Callers can branch on the numeric code, which survives the wrapping in a message.
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_INVALID_FUNCTION);
}

// These failures come from opening the volume, its size or its geometry, and all are found before
// the first bitmap request.
TEST(UsedRangesTest, VolumeAndGeometryFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeVolume&)> change;
    std::string error;
    std::uint32_t code;  // the Windows code kept in the error, or 0
  };
  // The cluster size must be a nonzero power of two below 4 GiB: 6 sectors of 512 bytes make 3072
  // and are refused. Those refusals carry code 0 because no Windows call failed, whereas a failed
  // geometry call keeps its code under the same text.
  const std::vector<Case> cases = {
      {"open fails",
       [](FakeVolume& v) { v.open_error = platform::Win32Error(platform::ERROR_ACCESS_DENIED); },
       "open volume C:\\: アクセスが拒否されました。", platform::ERROR_ACCESS_DENIED},
      {"unknown volume", [](FakeVolume& v) { v.device = "\\\\.\\Q:"; },
       "open volume C:\\: 指定されたファイルが見つかりません。", platform::ERROR_FILE_NOT_FOUND},
      {"size fails",
       [](FakeVolume& v) { v.space_error = platform::Win32Error(platform::ERROR_NOT_READY); },
       "volume size C:\\: デバイスの準備ができていません。", platform::ERROR_NOT_READY},
      {"cluster call fails",
       [](FakeVolume& v) { v.geometry_error = platform::Win32Error(platform::ERROR_NOT_READY); },
       "cannot determine cluster geometry for C:\\", platform::ERROR_NOT_READY},
      {"cluster of 3072 bytes", [](FakeVolume& v) { v.geometry.sectors_per_cluster = 6; },
       "cannot determine cluster geometry for C:\\", 0},
      {"cluster of 0 bytes", [](FakeVolume& v) { v.geometry.sectors_per_cluster = 0; },
       "cannot determine cluster geometry for C:\\", 0},
      {"cluster of 4 GiB",
       [](FakeVolume& v) {
         // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so the product needs 64-bit
         // arithmetic to be judged correctly.
         v.geometry.sectors_per_cluster = 1u << 16;
         v.geometry.bytes_per_sector = 1u << 16;
       },
       "cannot determine cluster geometry for C:\\", 0},
      {"size no multiple of the cluster", [](FakeVolume& v) { v.space.total_bytes += 512; },
       "cannot determine cluster geometry for C:\\", 0},
      {"size 0", [](FakeVolume& v) { v.space.total_bytes = 0; },
       "cannot determine cluster geometry for C:\\", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumeIo io;
    FakeVolume v = Volume(24, FakeVolumeIo::Bits("1"));
    c.change(v);
    io.AddVolume(v);
    auto got = UsedRanges("C:\\", io);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(platform::Win32CodeOf(got.error()), c.code);
    EXPECT_TRUE(io.Requests().empty());
    // Comparing the two counts also fits the cases where the open itself fails and there is
    // nothing to close.
    EXPECT_EQ(io.Closed(), io.Opened());
  }
}

// A cluster of 2 GiB is the largest that fits the answer's 32-bit figures.
TEST(UsedRangesTest, LargestCluster) {
  FakeVolumeIo io;
  FakeVolume v = Volume(2, FakeVolumeIo::Bits("01"), 4096);
  // 2^22 sectors of 512 bytes make 2^31 bytes. The total size set by Volume was for 4 KiB
  // clusters, so it has to be replaced with two of these as well.
  v.geometry.sectors_per_cluster = 1u << 22;
  v.geometry.bytes_per_sector = 512;
  v.space.total_bytes = 2 * (2 * 1024 * MiB);
  io.AddVolume(v);
  auto got = UsedRanges("C:\\", io);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<Range> want = {{2 * 1024 * MiB, 2 * 1024 * MiB}};
  EXPECT_EQ(got->Ranges, want);
}

// Every block touched by a nonempty range is listed once, in ascending order, and cut at the size.
// The ranges 1 to 2 MiB and 3 to 5 MiB touch 4 MiB blocks 0 and 1, and block 0 appears once
// although both reach it.
TEST(AlignRangesTest, Blocks) {
  struct Case {
    const char* name;
    std::vector<Range> in;
    std::uint64_t size, block;
    std::vector<Range> want;
  };
  // Blocks are not merged, so each result is at most one block long. A block size of 0 turns
  // alignment off and passes even empty or unordered ranges through. In the overflow case 1 +
  // UINT64_MAX wraps to 0, so the end must be limited to the size without adding first.
  const std::vector<Case> cases = {
      {"two ranges",
       {{1 * MiB, 1 * MiB}, {3 * MiB, 2 * MiB}},
       10 * MiB,
       4 * MiB,
       {{0, 4 * MiB}, {4 * MiB, 4 * MiB}}},
      {"last block cut at the size", {{9 * MiB, 3 * MiB}}, 10 * MiB, 4 * MiB, {{8 * MiB, 2 * MiB}}},
      {"block size 0 returns the input", {{3, 5}, {1, 0}}, 10, 0, {{3, 5}, {1, 0}}},
      {"empty list", {}, 10 * MiB, 4 * MiB, {}},
      {"zero lengths add nothing",
       {{1 * MiB, 0}, {5 * MiB, 1}},
       10 * MiB,
       4 * MiB,
       {{4 * MiB, 4 * MiB}}},
      {"overlapping and repeated, out of order",
       {{6 * MiB, 1}, {0, 1}, {1 * MiB, 4 * MiB}, {0, 1}},
       10 * MiB,
       4 * MiB,
       {{0, 4 * MiB}, {4 * MiB, 4 * MiB}}},
      {"adjacent blocks stay apart",
       {{0, 8 * MiB}},
       10 * MiB,
       4 * MiB,
       {{0, 4 * MiB}, {4 * MiB, 4 * MiB}}},
      {"range ending on a block edge", {{4 * MiB - 1, 1}}, 10 * MiB, 4 * MiB, {{0, 4 * MiB}}},
      {"ranges at or beyond the size", {{10 * MiB, 1 * MiB}, {11 * MiB, 1}}, 10 * MiB, 4 * MiB, {}},
      {"range running past the size",
       {{2 * MiB, 100 * MiB}},
       10 * MiB,
       4 * MiB,
       {{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 2 * MiB}}},
      {"length that overflows", {{1, UINT64_MAX}}, 10, 4, {{0, 4}, {4, 4}, {8, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlignRanges(c.in, c.size, c.block), c.want);
  }
}

}  // namespace
}  // namespace kv::volumebitmap
