// The partition image writer with a pool of workers against the one-thread writer:
// same rows, objects, counters, reports and errors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/testing_helpers.h"
#include "internal/repository/cancel.h"
#include "internal/repository/image_path.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/partition_reader.h"

namespace kv::repository {
namespace {

using testing::MiB;
using testing::PatternByte;
using testing::TestStore;

constexpr std::uint64_t kBlock = kPartitionBlockSize;

// What one 4 MiB block of the fixture holds.
enum class Kind { kZero, kRandom, kText };
struct BlockRecipe {
  Kind kind;
  std::uint64_t seed;
};

// The fixture partition, 17 blocks and a short tail: holes, incompressible and
// compressible blocks, and many blocks equal to others near and far (so that
// several workers meet the same object at once).
std::vector<BlockRecipe> FixtureBlocks() {
  std::vector<BlockRecipe> b;
  for (int i = 0; i < 17; ++i) {
    switch (i % 7) {
      case 0:
        b.push_back({Kind::kRandom, 1});
        break;  // the same block again and again
      case 1:
        b.push_back({Kind::kText, static_cast<std::uint64_t>(i)});
        break;
      case 2:
        b.push_back({Kind::kZero, 0});
        break;
      case 3:
        b.push_back({Kind::kRandom, static_cast<std::uint64_t>(100 + i)});
        break;
      case 4:
        b.push_back({Kind::kText, 7});
        break;  // repeats
      case 5:
        b.push_back({Kind::kRandom, static_cast<std::uint64_t>(i / 10)});
        break;
      default:
        b.push_back({Kind::kRandom, 1});
        break;  // right after another copy
    }
  }
  return b;
}
constexpr std::uint64_t kTail = MiB + 12345;

// The fixture as a source: block k is made from its recipe; the tail continues the
// last recipe. Records how many reads it served and can fail one of them.
class FixtureSource final : public ReaderAt {
 public:
  explicit FixtureSource(std::vector<BlockRecipe> blocks)
      : blocks_(std::move(blocks)), size_(blocks_.size() * kBlock + kTail) {}

  std::uint64_t size() const { return size_; }

  void FailAt(std::uint64_t offset, ReadAtResult result) { fault_ = {offset, std::move(result)}; }
  // Every read sleeps this long first.
  std::chrono::milliseconds delay{0};
  std::atomic<int> reads{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> reads_after_stop{0};

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (stopped.load()) ++reads_after_stop;
    ++reads;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const auto start = static_cast<std::uint64_t>(offset);
    std::size_t n =
        start >= size_
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - start));
    std::optional<Error> err;
    if (n < out.size()) err = Error(ErrEOF);
    if (fault_ && fault_->first == start) {
      n = fault_->second.count;
      err = fault_->second.error;
    }
    Fill(out.first(n), start);
    return {n, err};
  }

 private:
  // The bytes at `at` onwards: every block of a recipe is the same, whatever its
  // place, so each recipe's block is made once.
  void Fill(std::span<std::uint8_t> out, std::uint64_t at) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < out.size();) {
      const std::uint64_t pos = at + i;
      const std::size_t k = std::min<std::size_t>(pos / kBlock, blocks_.size() - 1);
      const Bytes& block = BlockOf(blocks_[k]);
      const std::size_t in = static_cast<std::size_t>(pos % kBlock);
      const std::size_t n = std::min(out.size() - i, block.size() - in);
      std::memcpy(out.data() + i, block.data() + in, n);
      i += n;
    }
  }
  const Bytes& BlockOf(const BlockRecipe& recipe) {
    auto key = std::pair(static_cast<int>(recipe.kind), recipe.seed);
    auto [it, added] = made_.try_emplace(key);
    if (added) {
      it->second.resize(kBlock);
      for (std::size_t in = 0; in < kBlock; ++in) {
        switch (recipe.kind) {
          case Kind::kZero:
            it->second[in] = 0;
            break;
          case Kind::kRandom:
            it->second[in] = PatternByte(in, recipe.seed);
            break;
          case Kind::kText:
            it->second[in] = static_cast<std::uint8_t>("abcdefgh "[(in / 13 + recipe.seed) % 9]);
            break;
        }
      }
    }
    return it->second;
  }

  std::mutex mu_;
  std::map<std::pair<int, std::uint64_t>, Bytes> made_;  // Guarded by mu_.

  const std::vector<BlockRecipe> blocks_;
  const std::uint64_t size_;
  std::optional<std::pair<std::uint64_t, ReadAtResult>> fault_;
};

struct Report {
  std::string step;
  std::uint64_t done;
  bool operator==(const Report&) const = default;
};

// What one image run gives, in every part the caller can see.
struct Outcome {
  std::optional<FileEntry> row;
  std::string error;
  std::vector<Report> reports;
  std::int64_t objects_new = 0, objects_reused = 0, files_unchanged = 0;
  std::set<std::string> object_files;
  std::string root;
  bool reports_on_caller_thread = true;
};

std::set<std::string> ObjectFiles(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root + "/objects", ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/objects")) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.ends_with(".obj")) out.insert(name);
  }
  return out;
}

// Every object file decodes whole under its own ID.
void ExpectWholeObjects(const objectstore::Store& store) {
  for (const std::string& name : ObjectFiles(store.Root)) {
    SCOPED_TRACE(name);
    auto id = objectstore::ParseID(name.substr(0, name.size() - 4));
    ASSERT_TRUE(id);
    auto content = store.Get(*id, /*verify=*/true);
    EXPECT_TRUE(content) << content.error().message();
  }
}

Outcome RunImage(TestStore& ts, ReaderAt& inner, std::uint64_t size, std::size_t workers,
                 const FileEntry& parent = {}) {
  Outcome out;
  BackupMetrics metrics;
  const std::thread::id caller = std::this_thread::get_id();
  PartitionImageOptions options;
  options.Size = size;
  options.Workers = workers;
  options.Counters = &metrics;
  options.Parent = parent;
  options.clock = &ts.clock;
  options.Progress = [&](std::string_view step, std::uint64_t done) {
    out.reports.push_back({std::string(step), done});
    if (std::this_thread::get_id() != caller) out.reports_on_caller_thread = false;
    return true;
  };
  partitionReader source(&inner, size);
  auto row = writePartitionImage(ts.store, source, ImagePath(0, 2), options);
  if (row) {
    out.row = *row;
  } else {
    // The store's root is a fresh folder for each run; errors name it.
    out.error = row.error().message();
    for (std::size_t at; (at = out.error.find(ts.store.Root)) != std::string::npos;) {
      out.error.replace(at, ts.store.Root.size(), "<root>");
    }
  }
  out.objects_new = metrics.ObjectsNew;
  out.objects_reused = metrics.ObjectsReused;
  out.files_unchanged = metrics.FilesUnchanged;
  out.object_files = ObjectFiles(ts.store.Root);
  return out;
}

void ExpectSame(const Outcome& one, const Outcome& many) {
  EXPECT_EQ(many.error, one.error);
  EXPECT_EQ(many.row, one.row);
  EXPECT_TRUE(many.reports == one.reports)
      << "reports differ: " << many.reports.size() << " vs " << one.reports.size();
  EXPECT_EQ(many.objects_new, one.objects_new);
  EXPECT_EQ(many.objects_reused, one.objects_reused);
  EXPECT_EQ(many.files_unchanged, one.files_unchanged);
  EXPECT_TRUE(many.reports_on_caller_thread);
}

TEST(PooledPartitionImageTest, SameResultsForOneAndManyWorkers) {
  // The store before the run: empty, holding the objects of the first ten blocks
  // (from an image of them alone), or holding the whole image already.
  struct Case {
    std::string name;
    std::size_t preloaded_blocks;  // 0: none; SIZE_MAX: the whole image
  };
  const std::vector<Case> cases = {
      {"empty store", 0}, {"some objects exist", 10}, {"every object exists", SIZE_MAX}};
  const std::vector<BlockRecipe> blocks = FixtureBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::size_t, Outcome> by_workers;
    // 48 workers are more than the blocks that the pool's memory lets be in flight.
    for (std::size_t workers : {1u, 5u, 48u}) {
      SCOPED_TRACE(workers);
      kv::testing::TempDir dir;
      TestStore ts(dir.path() + "/repo");
      if (c.preloaded_blocks != 0) {
        std::vector<BlockRecipe> part = blocks;
        if (c.preloaded_blocks < part.size()) part.resize(c.preloaded_blocks);
        FixtureSource pre(part);
        ASSERT_FALSE(
            RunImage(ts, pre,
                     c.preloaded_blocks < blocks.size() ? part.size() * kBlock : pre.size(), 1)
                .row->Chunks.empty());
      }
      FixtureSource source(blocks);
      Outcome got = RunImage(ts, source, source.size(), workers);
      ASSERT_TRUE(got.row) << got.error;
      EXPECT_EQ(got.objects_new + got.objects_reused,
                static_cast<std::int64_t>(got.row->Chunks.size()));
      ExpectWholeObjects(ts.store);

      // A second run with the first row as parent is unchanged.
      ts.clock.Advance(std::chrono::minutes(5));
      FixtureSource again(blocks);
      Outcome rerun = RunImage(ts, again, again.size(), workers, *got.row);
      ASSERT_TRUE(rerun.row) << rerun.error;
      EXPECT_EQ(rerun.files_unchanged, 1);
      EXPECT_EQ(rerun.objects_new, 0);
      EXPECT_EQ(rerun.object_files, got.object_files);
      by_workers[workers] = got;
    }
    const Outcome& one = by_workers.at(1);
    EXPECT_GT(one.objects_reused, 0);
    for (std::size_t workers : {5u, 48u}) {
      SCOPED_TRACE(workers);
      ExpectSame(one, by_workers.at(workers));
      EXPECT_EQ(by_workers.at(workers).object_files, one.object_files);
    }
  }
}

// The stored bytes are those of the one-thread writer, whatever the pool does:
// with a nonce source that gives every object the same nonce, every object file
// is a function of its content alone, and the files of a fixed source are the
// same for any number of workers, down to the digest they had before the pool
// changed how objects reach the disk.
TEST(PooledPartitionImageTest, StoredBytesDoNotDependOnThePool) {
  const std::vector<BlockRecipe> blocks = FixtureBlocks();
  for (std::size_t workers : {1u, 5u, 48u}) {
    SCOPED_TRACE(workers);
    kv::testing::TempDir dir;
    TestStore ts(dir.path() + "/repo");
    FixedRandom same_nonce(Bytes(kGcmNonceSize, 0x42));
    ts.store.random = &same_nonce;
    FixtureSource source(blocks);
    Outcome got = RunImage(ts, source, source.size(), workers);
    ASSERT_TRUE(got.row) << got.error;
    std::string all;
    for (const std::string& name : got.object_files) {
      auto file = ReadWholeFile(ts.store.PathOf(*objectstore::ParseID(name.substr(0, 64))));
      ASSERT_TRUE(file) << file.error().message();
      all += name;
      all.append(reinterpret_cast<const char*>(file->data()), file->size());
    }
    EXPECT_EQ(got.object_files.size(), 8u);
    EXPECT_EQ(HexEncode(Sha256(AsBytes(all))),
              "f3cef821ed6d728be8ca2545b9f5cfab95838cbdce74da740398a032a9a97da6");
  }
}

// Objects are published on threads of their own while the workers go on, but a
// block comes back to the caller only once its object is written and flushed:
// at the "writing" report of every block, which the caller makes as it takes
// the block back, the block's object is there whole.
TEST(PooledPartitionImageTest, ObjectIsDurableBeforeItsBlockIsTakenBack) {
  kv::testing::TempDir dir;
  TestStore ts(dir.path() + "/repo");
  FixtureSource source(FixtureBlocks());
  PartitionImageOptions options;
  options.Size = source.size();
  options.Workers = 6;
  options.clock = &ts.clock;
  int checked = 0;
  options.Progress = [&](std::string_view step, std::uint64_t done) {
    if (step != "writing" || done == 0) return true;
    // Without a cluster bitmap `done` is the end of the block being taken back.
    const std::uint64_t start = (done - 1) / kBlock * kBlock;
    Bytes content(static_cast<std::size_t>(std::min(kBlock, source.size() - start)));
    EXPECT_EQ(source.ReadAt(content, static_cast<std::int64_t>(start)).count, content.size());
    if (isAllZero(content)) return true;  // a hole (the run's last report ends on one)
    auto stored = ts.store.Get(ts.store.ID(content), /*verify=*/true);
    EXPECT_TRUE(stored) << "block at " << start << ": " << stored.error().message();
    ++checked;
    return true;
  };
  partitionReader bounded(&source, source.size());
  auto row = writePartitionImage(ts.store, bounded, ImagePath(0, 2), options);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_GT(checked, 5);
}

inline constexpr Sentinel kDeviceGone{"device gone"};

TEST(PooledPartitionImageTest, FailureAtOneBlockGivesTheOneThreadError) {
  // The block at which the failure is injected is far enough in that a pool has
  // blocks on both sides of it in flight.
  constexpr std::uint64_t kAt = 10 * kBlock;  // its own random bytes
  struct Case {
    std::string name;
    std::optional<ReadAtResult> read_fault;
    bool store_fault;  // the object of block 10 cannot be checked
    std::string want;
  };
  const std::vector<Case> cases = {
      {"device error", ReadAtResult{kBlock, Error(kDeviceGone)}, false, "device gone"},
      {"short read", ReadAtResult{3 * MiB, std::nullopt}, false,
       "partition read at offset 41943040: got 3145728 of 4194304 bytes: unexpected EOF"},
      {"existence check fails", std::nullopt, true, ""},
  };
  const std::vector<BlockRecipe> blocks = FixtureBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::size_t, Outcome> by_workers;
    for (std::size_t workers : {1u, 5u}) {
      SCOPED_TRACE(workers);
      kv::testing::TempDir dir;
      TestStore ts(dir.path() + "/repo");
      FixtureSource source(blocks);
      if (c.read_fault) source.FailAt(kAt, *c.read_fault);
      if (c.store_fault) {
        // The folder of block 10's object is made a file.
        Bytes content(kBlock);
        ASSERT_EQ(source.ReadAt(content, static_cast<std::int64_t>(kAt)).count, kBlock);
        const std::string folder = ParentDir(ts.store.PathOf(ts.store.ID(content)));
        ASSERT_TRUE(MakeDirs(ParentDir(folder), 0700));
        ASSERT_TRUE(OpenFile(folder, O_WRONLY | O_CREAT | O_EXCL, 0600));
      }
      Outcome got = RunImage(ts, source, source.size(), workers);
      ASSERT_FALSE(got.row);
      if (!c.want.empty()) {
        EXPECT_EQ(got.error, c.want);
      }
      ExpectWholeObjects(ts.store);
      by_workers[workers] = got;
    }
    ExpectSame(by_workers.at(1), by_workers.at(5));
    EXPECT_NE(by_workers.at(1).error, "");
  }
}

// The number of threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

TEST(PooledPartitionImageTest, StopMidRunEndsThePoolAndLeavesWholeObjects) {
  // Answering false to a report, and a stop token triggered from another thread.
  for (bool by_token : {false, true}) {
    SCOPED_TRACE(by_token ? "stop token" : "progress answer");
    kv::testing::TempDir dir;
    TestStore ts(dir.path() + "/repo");
    // Three times the fixture: far more blocks than a pool may have in flight.
    std::vector<BlockRecipe> blocks;
    for (int i = 0; i < 3; ++i) {
      for (const BlockRecipe& b : FixtureBlocks()) blocks.push_back(b);
    }
    FixtureSource source(blocks);
    source.delay = std::chrono::milliseconds(5);
    const std::size_t threads_before = ThreadCount();

    std::stop_source stop;
    std::atomic<int> hashing{0};
    std::optional<std::jthread> stopper;
    PartitionImageOptions options;
    options.Size = source.size();
    options.Workers = 4;
    options.Stop = stop.get_token();
    options.clock = &ts.clock;
    std::vector<Report> after_stop;
    options.Progress = [&](std::string_view step, std::uint64_t done) {
      if (source.stopped.load()) after_stop.push_back({std::string(step), done});
      if (step == "hashing" && ++hashing == 5) {
        source.stopped.store(true);
        if (!by_token) return false;
        stopper.emplace([&stop] { stop.request_stop(); });
        stopper->join();
      }
      return true;
    };
    partitionReader reader(&source, source.size());
    auto row = writePartitionImage(ts.store, reader, ImagePath(0, 2), options);
    ASSERT_FALSE(row);
    EXPECT_TRUE(IsCancelled(row.error()));
    // Only the report that learns of the stop token comes after it.
    EXPECT_LE(after_stop.size(), by_token ? 1u : 0u);
    // The readers stop at once: at most the read each had under way when the stop
    // came, and there are never more readers than workers.
    EXPECT_LE(source.reads_after_stop.load(), static_cast<int>(options.Workers));
    EXPECT_LT(source.reads.load(), static_cast<int>(blocks.size()));
    EXPECT_EQ(ThreadCount(), threads_before);  // every worker has ended
    ExpectWholeObjects(ts.store);
  }
}

}  // namespace
}  // namespace kv::repository
