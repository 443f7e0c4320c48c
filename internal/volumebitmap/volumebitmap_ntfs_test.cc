// UsedRanges through the Linux volume stand-in, on NTFS images made at run time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/ntfs_image.h"
#include "internal/platform/disk/volume_io.h"
#include "internal/volumebitmap/range_printer_testing.h"
#include "internal/volumebitmap/volumebitmap.h"

namespace kv::volumebitmap {
namespace {

using kv::testing::TempDir;
using platform::testing::ClusterRun;

constexpr std::uint64_t MiB = 1 << 20;

// Records the starting cluster and the Windows code of every bitmap request.
class RecordingVolumeIo final : public platform::VolumeIo {
 public:
  struct Call {
    std::int64_t starting_lcn;
    std::uint32_t code;
  };

  explicit RecordingVolumeIo(platform::VolumeIo& base) : base_(base) {}

  Result<std::unique_ptr<platform::VolumeHandle>> OpenVolume(const std::string& device,
                                                             std::uint32_t access,
                                                             std::uint32_t share) override {
    KV_ASSIGN_OR_RETURN(auto handle, base_.OpenVolume(device, access, share));
    return std::unique_ptr<platform::VolumeHandle>(new Handle(std::move(handle), calls_));
  }
  Result<platform::DiskFreeSpaceEx> GetDiskFreeSpaceEx(const std::string& root) override {
    return base_.GetDiskFreeSpaceEx(root);
  }
  Result<platform::DiskFreeSpace> GetDiskFreeSpace(const std::string& root) override {
    return base_.GetDiskFreeSpace(root);
  }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  class Handle final : public platform::VolumeHandle {
   public:
    Handle(std::unique_ptr<platform::VolumeHandle> base, std::vector<Call>& calls)
        : base_(std::move(base)), calls_(calls) {}
    Result<> DeviceIoControl(std::uint32_t code, ByteView input, std::span<std::uint8_t> output,
                             std::uint32_t& bytes_returned) override {
      auto r = base_->DeviceIoControl(code, input, output, bytes_returned);
      calls_.push_back({static_cast<std::int64_t>(GetLE64(input.data())),
                        r ? platform::ERROR_SUCCESS : platform::Win32CodeOf(r.error())});
      return r;
    }
    Result<> Close() override { return base_->Close(); }

   private:
    std::unique_ptr<platform::VolumeHandle> base_;
    std::vector<Call>& calls_;
  };

  platform::VolumeIo& base_;
  std::vector<Call> calls_;
};

void WriteFile(const std::string& path, std::size_t size, int seed) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + seed) >> 3));
}

// Checks the list's shape and that every cluster of `runs` lies in a used range.
void ExpectCovers(const VolumeUsage& usage, const std::vector<ClusterRun>& runs,
                  std::uint64_t cluster_size) {
  for (std::size_t i = 0; i + 1 < usage.Ranges.size(); ++i) {
    EXPECT_LT(usage.Ranges[i].Start + usage.Ranges[i].Length, usage.Ranges[i + 1].Start);
  }
  for (const ClusterRun& run : runs) {
    std::uint64_t start = run.lcn * cluster_size;
    std::uint64_t end = (run.lcn + run.length) * cluster_size;
    bool covered = false;
    for (const Range& r : usage.Ranges) {
      covered |= r.Start <= start && end <= r.Start + r.Length;
    }
    EXPECT_TRUE(covered) << "clusters " << run.lcn << "+" << run.length;
  }
}

class NtfsUsedRangesTest : public ::testing::Test {
 protected:
  // Makes an NTFS image of `size` bytes with `cluster_size` clusters holding the
  // files data1.bin (300,000 bytes) and data2.bin (1 MiB), described as drive E:.
  void MakeVolume(std::uint64_t size, std::uint32_t cluster_size) {
    image_ = dir_.Join("volume.img");
    ASSERT_TRUE(platform::testing::MakeNtfsImage(image_, size, cluster_size));
    for (auto [name, bytes] :
         {std::pair<std::string, std::size_t>{"data1.bin", 300000}, {"data2.bin", MiB}}) {
      std::string source = dir_.Join(name);
      WriteFile(source, bytes, static_cast<int>(bytes));
      ASSERT_TRUE(platform::testing::CopyIntoNtfs(image_, source, name));
      auto runs = platform::testing::NtfsFileRuns(image_, name);
      ASSERT_TRUE(runs) << runs.error().message();
      runs_.insert(runs_.end(), runs->begin(), runs->end());
    }
    machine_.letters.push_back({'E', dir_.path(), std::nullopt, std::nullopt, image_, "", "NTFS"});
    io_ = platform::NewLinuxVolumeIo(machine_);
  }

  TempDir dir_;
  std::string image_;
  std::vector<ClusterRun> runs_;
  platform::MachineDescription machine_;
  std::unique_ptr<platform::VolumeIo> io_;
};

TEST_F(NtfsUsedRangesTest, SmallVolume) {
  ASSERT_NO_FATAL_FAILURE(MakeVolume(16 * MiB, 4096));
  auto usage = UsedRanges("e:/", *io_);
  ASSERT_TRUE(usage) << usage.error().message();
  // mkntfs keeps the last sector for the backup boot sector: 4,095 clusters.
  EXPECT_EQ(usage->TotalSize, 4095u * 4096);
  ASSERT_FALSE(usage->Ranges.empty());
  EXPECT_EQ(usage->Ranges.front().Start, 0u);  // the boot sector
  ExpectCovers(*usage, runs_, 4096);

  // The ranges are the runs of set bits of $Bitmap as ntfs-3g reads it.
  auto bitmap = platform::testing::RunTool({"ntfscat", "-i", "6", image_});
  ASSERT_TRUE(bitmap) << bitmap.error().message();
  ASSERT_GE(bitmap->size(), 512u);
  std::vector<Range> want;
  for (std::uint64_t c = 0; c < 4095; ++c) {
    if (!((static_cast<std::uint8_t>((*bitmap)[c / 8]) >> (c % 8)) & 1)) continue;
    if (!want.empty() && want.back().Start + want.back().Length == c * 4096) {
      want.back().Length += 4096;
    } else {
      want.push_back({c * 4096, 4096});
    }
  }
  EXPECT_EQ(usage->Ranges, want);

  // Most of the volume is free, and its largest free stretch holds no file's data.
  std::uint64_t used = 0, gap_start = 0, gap_end = 0, end = 0;
  for (const Range& r : usage->Ranges) {
    used += r.Length;
    if (r.Start - end > gap_end - gap_start) gap_start = end, gap_end = r.Start;
    end = r.Start + r.Length;
  }
  if (usage->TotalSize - end > gap_end - gap_start) gap_start = end, gap_end = usage->TotalSize;
  EXPECT_LT(used, usage->TotalSize / 4);
  EXPECT_GE(gap_end - gap_start, 4 * MiB);
  auto free = platform::testing::NtfsClustersFree(image_, gap_start / 4096, gap_end / 4096 - 1);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_TRUE(*free);

  // The same volume as a registered shadow-copy device.
  const std::string shadow = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5";
  ASSERT_TRUE(platform::RegisterVolumeDevice(shadow, image_));
  auto through_shadow = UsedRanges(shadow + "\\", *io_);
  platform::UnregisterVolumeDevice(shadow);
  ASSERT_TRUE(through_shadow) << through_shadow.error().message();
  EXPECT_EQ(through_shadow->Ranges, usage->Ranges);
  EXPECT_EQ(through_shadow->TotalSize, usage->TotalSize);

  // A copy the shadow-copy provider keeps in the shadow folder needs no registration.
  machine_.shadow_folder = dir_.path();
  ASSERT_EQ(::link(image_.c_str(), dir_.Join("HarddiskVolumeShadowCopy9").c_str()), 0);
  auto through_copy = UsedRanges("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9\\", *io_);
  ASSERT_TRUE(through_copy) << through_copy.error().message();
  EXPECT_EQ(through_copy->Ranges, usage->Ranges);
}

// A volume of more clusters than one 1 MiB bitmap slice: the stand-in answers the
// first request with ERROR_MORE_DATA and the walk goes on from where it ended.
TEST_F(NtfsUsedRangesTest, VolumeReadInTwoSlices) {
  const std::uint64_t slice = 8 * MiB;  // clusters per request
  ASSERT_NO_FATAL_FAILURE(MakeVolume(slice * 512 + 64 * MiB, 512));
  RecordingVolumeIo recording(*io_);
  auto usage = UsedRanges("E:\\", recording);
  ASSERT_TRUE(usage) << usage.error().message();
  const std::uint64_t clusters = (slice * 512 + 64 * MiB) / 512 - 1;
  EXPECT_EQ(usage->TotalSize, clusters * 512);
  ExpectCovers(*usage, runs_, 512);
  ASSERT_EQ(recording.calls().size(), 2u);
  EXPECT_EQ(recording.calls()[0].starting_lcn, 0);
  EXPECT_EQ(recording.calls()[0].code, platform::ERROR_MORE_DATA);
  EXPECT_EQ(recording.calls()[1].starting_lcn, static_cast<std::int64_t>(slice));
  EXPECT_EQ(recording.calls()[1].code, platform::ERROR_SUCCESS);
}

TEST_F(NtfsUsedRangesTest, VolumeWithoutNtfs) {
  image_ = dir_.Join("raw.img");
  ASSERT_TRUE(platform::testing::RunTool({"truncate", "-s", "4M", image_}));
  machine_.letters.push_back({'R', dir_.path(), std::nullopt, std::nullopt, image_, "", ""});
  io_ = platform::NewLinuxVolumeIo(machine_);
  auto usage = UsedRanges("R:\\", *io_);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(),
            "FSCTL_GET_VOLUME_BITMAP R:\\: ファンクションが間違っています。");
  auto missing = UsedRanges("Q:\\", *io_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open volume Q:\\: 指定されたファイルが見つかりません。");
}

}  // namespace
}  // namespace kv::volumebitmap
