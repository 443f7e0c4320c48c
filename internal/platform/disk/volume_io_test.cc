/*
 * Runs the Linux volume calls against real images made with command-line tools: an NTFS image, a
 * GPT disk whose first partition is a copy of it, and a file of zeros. The images are built once
 * for the suite, while each test gets its own description, folder and VolumeIo. The letters map to
 * the different kinds of source, so most expectations compare one route with another or with the
 * known 4,095 clusters. Device registrations go through the process-wide registry rather than the
 * fixture.
 */
#include "internal/platform/disk/volume_io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/ntfs_image.h"

namespace kv::platform {
namespace {

using kv::testing::TempDir;

// CreateFileW's GENERIC_READ, and sharing for reading and writing.
constexpr std::uint32_t kRead = 0x80000000;
constexpr std::uint32_t kShare = 0x3;
constexpr char kShadow[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy41";

// One 16 MiB NTFS image with a 300,000-byte file, one copy of it as partition 1 of a
// GPT disk, and a volume image without a file system, shared by the tests.
class VolumeIoTest : public ::testing::Test {
 protected:
  // The order matters: the data file goes into the NTFS image before its runs are read and before
  // the image is copied onto the disk, so that both volumes have the same bitmap.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ntfs_ = dir_->Join("ntfs.img");
    ASSERT_TRUE(testing::MakeNtfsImage(ntfs_, 16 << 20));
    std::string data = dir_->Join("data.bin");
    {
      // The inner scope closes the stream, which flushes the data before the file is copied into
      // the image.
      std::ofstream out(data, std::ios::binary);
      for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7 + 1));
    }
    ASSERT_TRUE(testing::CopyIntoNtfs(ntfs_, data, "data.bin"));
    auto runs = testing::NtfsFileRuns(ntfs_, "data.bin");
    ASSERT_TRUE(runs) << runs.error().message();
    runs_ = *runs;

    disk_ = dir_->Join("disk.img");
    ASSERT_TRUE(testing::RunTool({"truncate", "-s", "20M", disk_}));
    // In 512-byte sectors, the partition starts at 2048 (1 MiB) and is 32768 long (16 MiB),
    // exactly the size of the NTFS image.
    ASSERT_TRUE(testing::RunTool(
        {"sfdisk", "-q", "--no-reread", "--no-tell-kernel", disk_},
        "label: gpt\nstart=2048, size=32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"));
    // seek=1 with 1 MiB blocks lands on the partition's start. notrunc keeps the disk at 20 MiB,
    // and sparse may skip zero blocks because the truncated file already reads as zeros there.
    ASSERT_TRUE(testing::RunTool({"dd", "if=" + ntfs_, "of=" + disk_, "bs=1M", "seek=1",
                                  "conv=notrunc,sparse", "status=none"}));

    raw_ = dir_->Join("raw.img");
    ASSERT_TRUE(testing::RunTool({"truncate", "-s", "4M", raw_}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // This is drive 0, which F and G refer to.
    machine_.drives.push_back({disk_});
    // C has a folder but no device, E is the NTFS image, F is partition 1 of the disk, G is
    // partition 2, which the table lacks, and R is the image without a file system.
    machine_.letters.push_back({'C', local_.path(), std::nullopt, std::nullopt, "", "", ""});
    machine_.letters.push_back({'E', local_.path(), std::nullopt, std::nullopt, ntfs_, "", ""});
    machine_.letters.push_back({'F', local_.path(), 0u, 1u, "", "", ""});
    machine_.letters.push_back({'G', local_.path(), 0u, 2u, "", "", ""});
    machine_.letters.push_back({'R', local_.path(), std::nullopt, std::nullopt, raw_, "", ""});
    // Keeps a reference to machine_; io_ is declared after it and is therefore destroyed first.
    io_ = NewLinuxVolumeIo(machine_);
  }

  // The whole bitmap of `device` from one request.
  Bytes WholeBitmap(const std::string& device) {
    auto h = io_->OpenVolume(device, kRead, kShare);
    EXPECT_TRUE(h);
    if (!h) return {};
    // 4096 bitmap bytes cover 32,768 clusters, far more than the image has, so one request gets
    // everything.
    Bytes out(kVolumeBitmapHeaderSize + 4096);
    std::uint8_t in[8] = {};
    std::uint32_t n = 0;
    auto r = (*h)->DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, in, out, n);
    EXPECT_TRUE(r) << r.error().message();
    // Cut to the bytes answered, so that comparing two results also compares their lengths.
    out.resize(n);
    return out;
  }

  static TempDir* dir_;
  static std::string ntfs_, disk_, raw_;
  static std::vector<testing::ClusterRun> runs_;
  TempDir local_;
  MachineDescription machine_;
  std::unique_ptr<VolumeIo> io_;
};

TempDir* VolumeIoTest::dir_ = nullptr;
std::string VolumeIoTest::ntfs_, VolumeIoTest::disk_, VolumeIoTest::raw_;
std::vector<testing::ClusterRun> VolumeIoTest::runs_;

TEST_F(VolumeIoTest, NtfsFigures) {
  // mkntfs keeps the last sector for the backup boot sector: 4,095 clusters.
  for (const std::string root : {"E:\\", "e:", "F:\\", "E:\\Users"}) {
    SCOPED_TRACE(root);
    auto ex = io_->GetDiskFreeSpaceEx(root);
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(ex->total_bytes, 4095u * 4096);
    // Loose bounds, since the file system's own metadata takes an amount that is not fixed here:
    // over half the volume is free, and at least the 300,000-byte file is missing from it.
    EXPECT_GT(ex->total_free_bytes, 8u << 20);
    EXPECT_LT(ex->total_free_bytes, ex->total_bytes - 300000);
    EXPECT_EQ(ex->free_bytes_available, ex->total_free_bytes);
    auto fs = io_->GetDiskFreeSpace(root);
    ASSERT_TRUE(fs) << fs.error().message();
    EXPECT_EQ(fs->bytes_per_sector, 512u);
    EXPECT_EQ(fs->sectors_per_cluster, 8u);
    EXPECT_EQ(fs->total_clusters, 4095u);
    // Ties the two calls together: free clusters times the cluster size must give the free bytes.
    EXPECT_EQ(std::uint64_t{fs->free_clusters} * 4096, ex->total_free_bytes);
  }
}

TEST_F(VolumeIoTest, BitmapHoldsTheFile) {
  Bytes out = WholeBitmap("\\\\.\\E:");
  // 4095 bits round up to 512 bytes.
  ASSERT_EQ(out.size(), kVolumeBitmapHeaderSize + 512);
  EXPECT_EQ(GetLE64(out.data()), 0u);
  EXPECT_EQ(GetLE64(out.data() + 8), 4095u);
  // Cluster 10, for example, is bit 2 of byte 17: one byte past the 16-byte header.
  auto bit = [&](std::uint64_t c) { return (out[16 + c / 8] >> (c % 8)) & 1; };
  EXPECT_EQ(bit(0), 1);  // the boot sector
  for (const auto& run : runs_) {
    for (std::uint64_t c = run.lcn; c < run.lcn + run.length; ++c) {
      ASSERT_EQ(bit(c), 1) << "cluster " << c;
    }
  }
  // The partition of the GPT disk holds the same volume.
  EXPECT_EQ(WholeBitmap("\\\\.\\F:"), out);
}

TEST_F(VolumeIoTest, BitmapPagesByStartingCluster) {
  Bytes whole = WholeBitmap("\\\\.\\E:");
  auto h = io_->OpenVolume("\\\\.\\E:", kRead, kShare);
  ASSERT_TRUE(h);
  // Pages of 100 bitmap bytes, each asked from where the last ended.
  Bytes joined;
  std::uint64_t lcn = 0;
  int partial = 0;
  for (;;) {
    Bytes out(kVolumeBitmapHeaderSize + 100);
    std::uint8_t in[8];
    PutLE64(in, lcn);
    std::uint32_t n = 0;
    auto r = (*h)->DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, in, out, n);
    // ERROR_MORE_DATA is the normal result of every page but the last.
    ASSERT_TRUE(r || Win32CodeOf(r.error()) == ERROR_MORE_DATA) << r.error().message();
    EXPECT_EQ(GetLE64(out.data()), lcn);
    EXPECT_EQ(GetLE64(out.data() + 8), 4095 - lcn);
    joined.insert(joined.end(), out.begin() + 16, out.begin() + n);
    if (r) break;
    EXPECT_EQ(n, out.size());
    ++partial;
    // Each bitmap byte stands for 8 clusters, so a full page moves on by 800 and the next start is
    // again a multiple of 8.
    lcn += 8 * (n - kVolumeBitmapHeaderSize);
  }
  // Pages start at 0, 800, 1600, 2400 and 3200 with 100 bytes each; the sixth, at 4000, has 95
  // clusters left and returns 12 bytes without an error.
  EXPECT_EQ(partial, 5);
  EXPECT_EQ(joined, Bytes(whole.begin() + 16, whole.end()));

  // A starting cluster is rounded down to a multiple of 8.
  Bytes out(kVolumeBitmapHeaderSize + 1);
  std::uint8_t in[8];
  PutLE64(in, 4094);
  std::uint32_t n = 0;
  ASSERT_TRUE((*h)->DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, in, out, n));
  // The header and one bitmap byte, which holds the 7 clusters from 4088 to 4094.
  EXPECT_EQ(n, 17u);
  EXPECT_EQ(GetLE64(out.data()), 4088u);
  EXPECT_EQ(GetLE64(out.data() + 8), 7u);
}

TEST_F(VolumeIoTest, ControlErrors) {
  auto h = io_->OpenVolume("\\\\.\\E:", kRead, kShare);
  ASSERT_TRUE(h);
  // The cast writes -1 as eight 0xFF bytes, which the control reads back as a signed number.
  auto lcn = [](std::int64_t v) {
    Bytes in(8);
    PutLE64(in.data(), static_cast<std::uint64_t>(v));
    return in;
  };
  struct Case {
    const char* name;
    std::uint32_t code;
    Bytes input;
    std::size_t output;
    std::uint32_t want;
  };
  // Clusters run from 0 to 4094, so 4095 is the first one outside. A 16-byte output has room for
  // the header alone and still counts as a partial answer.
  const std::vector<Case> cases = {
      {"other control", 0x90064, lcn(0), 64, ERROR_INVALID_FUNCTION},
      {"short input", FSCTL_GET_VOLUME_BITMAP, Bytes(7), 64, ERROR_INVALID_PARAMETER},
      {"negative cluster", FSCTL_GET_VOLUME_BITMAP, lcn(-1), 64, ERROR_INVALID_PARAMETER},
      {"cluster past the end", FSCTL_GET_VOLUME_BITMAP, lcn(4095), 64, ERROR_INVALID_PARAMETER},
      {"output below the header", FSCTL_GET_VOLUME_BITMAP, lcn(0), 15, ERROR_INSUFFICIENT_BUFFER},
      {"header only", FSCTL_GET_VOLUME_BITMAP, lcn(0), 16, ERROR_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.output);
    // Starts at a value no case expects, so a call that left it untouched would be noticed.
    std::uint32_t n = 99;
    auto r = (*h)->DeviceIoControl(c.code, c.input, out, n);
    ASSERT_FALSE(r);
    EXPECT_EQ(Win32CodeOf(r.error()), c.want);
    EXPECT_EQ(n, c.want == ERROR_MORE_DATA ? 16u : 0u);
  }
  ASSERT_TRUE((*h)->Close());
  Bytes out(64);
  std::uint32_t n = 0;
  auto r = (*h)->DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, lcn(0), out, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(Win32CodeOf(r.error()), ERROR_INVALID_HANDLE);
  // A second Close fails as well, instead of closing a descriptor number that may by then belong
  // to something else.
  EXPECT_EQ(Win32CodeOf((*h)->Close().error()), ERROR_INVALID_HANDLE);
}

TEST_F(VolumeIoTest, OtherVolumes) {
  // A volume without a file system: no bitmap; its letter's figures are those of
  // the folder that holds its files.
  auto h = io_->OpenVolume("\\\\.\\R:", kRead, kShare);
  ASSERT_TRUE(h) << h.error().message();
  Bytes out(64);
  std::uint8_t in[8] = {};
  std::uint32_t n = 0;
  auto r = (*h)->DeviceIoControl(FSCTL_GET_VOLUME_BITMAP, in, out, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(Win32CodeOf(r.error()), ERROR_INVALID_FUNCTION);
  auto fs = io_->GetDiskFreeSpace("R:\\");
  ASSERT_TRUE(fs) << fs.error().message();
  EXPECT_GT(fs->total_clusters, 0u);
  // C has no device at all, so these figures can only come from its folder.
  ASSERT_TRUE(io_->GetDiskFreeSpaceEx("C:\\"));

  struct Case {
    const char* name;
    std::string path;
    // 0 in `space` means the call succeeds. C and G cannot be opened as NTFS, yet their folder
    // still gives figures.
    std::uint32_t open, space;
  };
  const std::vector<Case> cases = {
      {"letter not described", "Q:", ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {"letter without a volume device", "C:", ERROR_NOT_SUPPORTED, 0},
      {"partition missing from the table", "G:", ERROR_FILE_NOT_FOUND, 0},
      {"device not registered", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy77",
       ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two-character paths are letters and get the device prefix; the others are device paths
    // already.
    std::string device = c.path.size() == 2 ? "\\\\.\\" + c.path : c.path;
    auto open = io_->OpenVolume(device, kRead, kShare);
    ASSERT_FALSE(open);
    EXPECT_EQ(Win32CodeOf(open.error()), c.open);
    auto space = io_->GetDiskFreeSpace(c.path + "\\");
    EXPECT_EQ(space ? 0u : Win32CodeOf(space.error()), c.space);
  }
}

TEST_F(VolumeIoTest, RegisteredDevices) {
  ASSERT_TRUE(RegisterVolumeDevice(kShadow, ntfs_));
  auto fs = io_->GetDiskFreeSpace(std::string(kShadow) + "\\");
  ASSERT_TRUE(fs) << fs.error().message();
  EXPECT_EQ(fs->total_clusters, 4095u);
  // "/" for "\", letter case and trailing separators do not matter.
  EXPECT_EQ(WholeBitmap("//?/globalroot/device/harddiskvolumeshadowcopy41//"),
            WholeBitmap("\\\\.\\E:"));

  // A registered device without a file system has no figures.
  ASSERT_TRUE(RegisterVolumeDevice(kShadow, raw_));
  auto raw = io_->GetDiskFreeSpaceEx(std::string(kShadow) + "\\");
  ASSERT_FALSE(raw);
  // Unlike R, a registered device has no folder to fall back on, so the reason its device gave is
  // returned.
  EXPECT_EQ(Win32CodeOf(raw.error()), ERROR_UNRECOGNIZED_VOLUME);

  // The trailing backslash is dropped from the key, so this removes the record made without one.
  UnregisterVolumeDevice(std::string(kShadow) + "\\");
  auto gone = io_->OpenVolume(kShadow, kRead, kShare);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Win32CodeOf(gone.error()), ERROR_FILE_NOT_FOUND);

  struct Case {
    std::string device, native;
    std::uint32_t want;
  };
  // The device path is checked before the native one. "\\.\\\" loses its extra separators and is
  // left as a bare prefix.
  const std::vector<Case> bad = {
      {"C:\\", "/x", ERROR_INVALID_NAME},        {"\\\\?\\", "/x", ERROR_INVALID_NAME},
      {"\\\\.\\\\\\", "/x", ERROR_INVALID_NAME}, {kShadow, "relative.img", ERROR_INVALID_PARAMETER},
      {kShadow, "", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.device + " " + c.native);
    auto r = RegisterVolumeDevice(c.device, c.native);
    ASSERT_FALSE(r);
    EXPECT_EQ(Win32CodeOf(r.error()), c.want);
  }
}

}  // namespace
}  // namespace kv::platform
