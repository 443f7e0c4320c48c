// Listing a folder of 30,000 entries and reading a 100 MB file inside an NTFS
// partition image stored in a repository, through the lazy partition reader.
// "cold": a fresh partition reader and volume per iteration (objects fetched and
// decoded again); "warm": one partition reader whose decoded objects stay
// cached, with a fresh volume per iteration.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "internal/base/reader_at.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/platform/proc/testing/run_tool.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/image_path.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/reader.h"
#include "internal/repository/tree.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {
namespace {

namespace rt = repository::testing;

// Run with the image path as $1. The 30,000 empty files are made through a mount, while big.bin is
// copied in by ntfscp straight into the image, so the image has to be unmounted first. The trap
// unmounts if a step in between fails; it is cleared after the regular unmount, or it would
// unmount a second time on exit.
constexpr const char* kScript = R"SH(
img=$1; mnt=$img.mnt
truncate -s 320M "$img"
mkntfs -F -Q -f -q -c 4096 "$img" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g "$img" "$mnt"
trap 'cd /; umount "$mnt"; rmdir "$mnt"' EXIT
mkdir "$mnt/big"; cd "$mnt/big"; for ((i = 0; i < 30000; i++)); do : > "entry_$i.txt"; done
cd /; umount "$mnt"; rmdir "$mnt"; trap - EXIT
head -c 100000000 /dev/urandom > "$img.data"
ntfscp -q "$img" "$img.data" big.bin
rm "$img.data"
)SH";

// Holds the one repository that the benchmarks here read. Building it is slow, so it is done once
// per process and shared.
class Env {
 public:
  // The first call builds the fixture. Callers make it before their timing loop, so the build is
  // not in the figures.
  static Env& Get() {
    static Env env;
    return env;
  }

  // Each call gives a reader with no decoded objects from earlier ones, which is what makes a run
  // cold. The image path must be the one the constructor wrote under, ImagePath(0, 1).
  std::unique_ptr<repository::PartitionReaderAt> OpenLazy() const {
    repository::Reader reader{repo_.root(), ts_.store.Key, rt::MachineKey()};
    auto opened =
        reader.OpenPartitionReaderAtBrowse(rt::kMachineA, gen_, repository::ImagePath(0, 1));
    if (!opened) return nullptr;
    return std::move(opened->first);
  }
  std::int64_t size() const { return size_; }
  bool ok() const { return ok_; }

 private:
  // Every early return leaves ok_ false, and the benchmarks then skip themselves instead of
  // measuring a partial repository.
  Env() : ts_(repo_.root()) {
    const std::string image = scratch_.path() + "/ntfs.img";
    // With -c, the argument after the script becomes $0 and the next one $1, hence the second
    // "bash" before the image path. -e ends the script at the first failing command.
    if (!platform::testing::RunTool({"bash", "-euc", kScript, "bash", image})) return;
    auto file = NativeFileReaderAt::Open(image);
    if (!file) return;
    repository::PartitionImageOptions options;
    options.Size = std::filesystem::file_size(image);
    options.clock = &ts_.clock;
    size_ = static_cast<std::int64_t>(options.Size);
    auto row =
        repository::writePartitionImage(ts_.store, *file, repository::ImagePath(0, 1), options);
    // From here on the data is read from the repository alone. Removing the image before the row
    // is checked also frees the space when writing failed.
    std::filesystem::remove(image);
    if (!row) return;
    const repository::Manifest m = repo_.ManifestOf(rt::kMachineA, 0);
    const std::string folder = repo_.AddGeneration(m, rt::MachineKey());
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), rt::MachineKey());
    if (!db) return;
    {
      // The inserter lives in its own block so that it is gone before the catalog is closed.
      auto ins = repository::NewFileInserter(db->get());
      if (!ins || !ins->Insert(*row) || !ins->Commit()) return;
    }
    db->Close();
    gen_ = m.GenerationID;
    ok_ = true;
  }

  kv::testing::TempDir scratch_;
  rt::TestRepository repo_;
  // Built from repo_.root(), so it must stay declared after repo_.
  rt::TestStore ts_;
  std::string gen_;
  std::int64_t size_ = 0;
  bool ok_ = false;
};

// A volume over `reader` that neither flushes nor owns it.
std::unique_ptr<Volume> OpenOver(repository::PartitionReaderAt* reader, std::int64_t size) {
  // The empty deleter leaves the reader with the caller, who must keep it alive longer than the
  // volume.
  std::shared_ptr<ReaderAt> borrowed(reader, [](ReaderAt*) {});
  auto vol = OpenReader(ImageSource::Of(borrowed), size, "p1");
  return vol ? std::move(*vol) : nullptr;
}

void Run(benchmark::State& state, bool warm, bool list) {
  Env& env = Env::Get();
  if (!env.ok()) {
    state.SkipWithError("fixture could not be built");
    return;
  }
  // A warm run shares this reader among its iterations; a cold run opens its own inside the loop,
  // so that opening is timed.
  std::unique_ptr<repository::PartitionReaderAt> shared = warm ? env.OpenLazy() : nullptr;
  std::int64_t bytes = 0;
  std::int64_t items = 0;
  std::vector<std::uint8_t> buf(1 << 20);
  if (warm) {  // load the objects once
    auto vol = OpenOver(shared.get(), env.size());
    // Results are dropped here because the timed loop repeats the same calls and checks them.
    if (list) {
      (void)vol->List("big");
    } else if (auto f = vol->Open("big.bin")) {
      for (std::int64_t off = 0; off < f->size; off += static_cast<std::int64_t>(buf.size())) {
        (void)f->stream->ReadAt(buf, off);
      }
    }
  }
  for (auto _ : state) {
    // Declared before the volume, so it is destroyed after it.
    std::unique_ptr<repository::PartitionReaderAt> own = warm ? nullptr : env.OpenLazy();
    repository::PartitionReaderAt* reader = warm ? shared.get() : own.get();
    auto vol = OpenOver(reader, env.size());
    if (!vol) {
      state.SkipWithError("open failed");
      return;
    }
    // The counter runs on over a shared reader's life, so only the difference belongs to this
    // iteration. Taken after the volume is open, it leaves out the bytes that opening asked for.
    const std::uint64_t before = reader->Stats().RequestedBytes;
    if (list) {
      auto l = vol->List("big");
      // Two ways to fail: the call itself, or a call that succeeds without a listing.
      if (!l || !l->has_value()) {
        state.SkipWithError("list failed");
        return;
      }
      items += static_cast<std::int64_t>((*l)->size());
    } else {
      auto f = vol->Open("big.bin");
      if (!f) {
        state.SkipWithError("open file failed");
        return;
      }
      // 100,000,000 bytes in steps of 1,048,576 make 96 reads, the last with 385,280 bytes left. A
      // short read is therefore normal, and only a count of zero stops the run.
      for (std::int64_t off = 0; off < f->size; off += static_cast<std::int64_t>(buf.size())) {
        ReadAtResult r = f->stream->ReadAt(buf, off);
        if (r.count == 0) {
          state.SkipWithError("read failed");
          return;
        }
      }
      items += 1;
      bytes += f->size;
      // Skips the requested-bytes sum below, as the file's size is already counted.
      continue;
    }
    bytes += static_cast<std::int64_t>(reader->Stats().RequestedBytes - before);
  }
  // Listing: the image bytes asked of the partition reader; reading: the file's bytes.
  state.SetBytesProcessed(bytes);
  // Folder entries when listing, whole files when reading.
  state.SetItemsProcessed(items);
}

// Opening 1,000 files of the folder of 30,000 entries, as a restore of its
// files does: warm reader, fresh volume per iteration.
void BM_Open1000InFolder30000_Warm(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.ok()) {
    state.SkipWithError("fixture could not be built");
    return;
  }
  std::unique_ptr<repository::PartitionReaderAt> reader = env.OpenLazy();
  std::int64_t items = 0;
  for (auto _ : state) {
    auto vol = OpenOver(reader.get(), env.size());
    // Steps of 30 give 0, 30, ... 29970: 1,000 names spread over the whole folder rather than
    // neighbours.
    for (int i = 0; i < 30000; i += 30) {
      if (!vol->Open("big/entry_" + std::to_string(i) + ".txt")) {
        state.SkipWithError("open failed");
        return;
      }
      ++items;
    }
  }
  state.SetItemsProcessed(items);
}
// Rates are worked out from elapsed time, not from the CPU time of the main thread.
BENCHMARK(BM_Open1000InFolder30000_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flags are warm, then list.
void BM_ListFolder30000_Cold(benchmark::State& s) { Run(s, false, true); }
void BM_ListFolder30000_Warm(benchmark::State& s) { Run(s, true, true); }
void BM_Read100MB_Cold(benchmark::State& s) { Run(s, false, false); }
void BM_Read100MB_Warm(benchmark::State& s) { Run(s, true, false); }

BENCHMARK(BM_ListFolder30000_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListFolder30000_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read100MB_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read100MB_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kv::spyglass::diskimage

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
