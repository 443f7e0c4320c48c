// Damaged images: random bytes of the file system's metadata changed. Every
// operation must come back, with an error or with whatever the damage left;
// none may crash or hang.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "internal/base/reader_at.h"
#include "internal/spyglass/diskimage/fixtures_testing.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {
namespace {

// A file whose bytes at chosen offsets are XORed with chosen values.
class DamagedReaderAt final : public ReaderAt {
 public:
  DamagedReaderAt(NativeFileReaderAt file, std::map<std::int64_t, std::uint8_t> flips)
      : file_(std::move(file)), flips_(std::move(flips)) {}

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    ReadAtResult r = file_.ReadAt(out, offset);
    for (auto it = flips_.lower_bound(offset);
         it != flips_.end() && it->first < offset + static_cast<std::int64_t>(r.count); ++it) {
      out[static_cast<std::size_t>(it->first - offset)] ^= it->second;
    }
    return r;
  }

 private:
  NativeFileReaderAt file_;
  std::map<std::int64_t, std::uint8_t> flips_;
};

std::unique_ptr<Volume> OpenDamaged(const std::string& image,
                                    std::map<std::int64_t, std::uint8_t> flips) {
  auto file = NativeFileReaderAt::Open(image);
  if (!file) return nullptr;
  auto src = std::make_shared<DamagedReaderAt>(std::move(*file), std::move(flips));
  auto vol = OpenReader(ImageSource::Of(src),
                        static_cast<std::int64_t>(std::filesystem::file_size(image)), "p");
  return vol ? std::move(*vol) : nullptr;
}

// Lists every folder down to `depth` levels and reads every file's first 64 KiB.
void Exercise(Volume& vol, const std::string& path, int depth, int& operations) {
  auto l = vol.List(path);
  ++operations;
  if (!l || !l->has_value() || depth == 0) return;
  int n = 0;
  for (const Entry& e : **l) {
    if (++n > 64) break;
    if (e.is_dir) {
      Exercise(vol, e.path, depth - 1, operations);
    } else if (auto f = vol.Open(e.path)) {
      std::vector<std::uint8_t> buf(65536);
      (void)f->stream->ReadAt(buf, 0);
      ++operations;
    }
  }
}

std::map<std::int64_t, std::uint8_t> Flips(std::mt19937_64& rng, std::int64_t start,
                                           std::int64_t length, int count) {
  std::map<std::int64_t, std::uint8_t> flips;
  std::uniform_int_distribution<std::int64_t> at(start, start + length - 1);
  std::uniform_int_distribution<int> value(1, 255);
  for (int i = 0; i < count; ++i) flips[at(rng)] = static_cast<std::uint8_t>(value(rng));
  return flips;
}

TEST(RobustnessTest, DamagedNtfsMetadata) {
  auto image = testing::Fixtures::Get().NtfsClusters(512);
  ASSERT_TRUE(image) << image.error().message();
  auto file = NativeFileReaderAt::Open(*image);
  ASSERT_TRUE(file);
  std::uint8_t boot[512];
  ASSERT_EQ(file->ReadAt(boot, 0).count, 512u);
  const std::int64_t cluster = GetLE16(boot + 11) * boot[13];
  std::int64_t mft = 0;
  for (int i = 7; i >= 0; --i) mft = (mft << 8) | boot[0x30 + i];
  mft *= cluster;
  std::mt19937_64 rng(42);
  int operations = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // The first 128 file records, then the index records of the folder "many".
    auto flips = Flips(rng, mft, 128 * 1024, 24);
    auto vol = OpenDamaged(*image, flips);
    if (vol) Exercise(*vol, "", 2, operations);
  }
  EXPECT_GT(operations, 0);
}

TEST(RobustnessTest, DamagedFatMetadata) {
  for (const int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    auto image = testing::Fixtures::Get().Fat(bits);
    ASSERT_TRUE(image) << image.error().message();
    std::mt19937_64 rng(bits);
    int operations = 0;
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      // Boot sector, FATs, the fixed root folder and the first clusters.
      auto flips = Flips(rng, 0, 96 * 1024, 48);
      auto vol = OpenDamaged(*image, flips);
      if (vol) Exercise(*vol, "", 3, operations);
    }
    EXPECT_GT(operations, 0);
  }
}

}  // namespace
}  // namespace kv::spyglass::diskimage
