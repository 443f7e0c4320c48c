/*
 * Images a partition through writePartitionImage and compares the returned row with the objects
 * that end up in a temporary store. One fixture reads a sparse file from disk; the other reads a
 * generated pattern next to a fake volume whose bitmap tells which clusters are in use. The row,
 * the progress reports, the metrics and the reads asked of the source are checked against fixed
 * tables. Those tables rest on the block layout set up in the fixtures, so a change to a fixture's
 * contents shifts the expected counts and offsets too. The last part covers the two small helpers
 * for scaling progress and detecting zero blocks.
 */
#include "internal/repository/partition_image_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/testing_helpers.h"
#include "internal/platform/disk/testing/fake_volume_io.h"
#include "internal/repository/cancel.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_scan.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/image_path.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/partition_reader.h"

namespace kv::repository {
namespace {

using platform::testing::FakeVolume;
using platform::testing::FakeVolumeIo;
using testing::MiB;
using testing::PatternBytes;
using testing::PatternReaderAt;
using testing::TestStore;

// The tables below take this to be 4 MiB: offsets are written as multiples of 4 MiB and error
// texts hold 4194304, so another block size would need new expected values.
constexpr std::uint64_t kBlock = kPartitionBlockSize;

// One progress report.
struct Report {
  std::string step;
  std::uint64_t done;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.step << ", " << r.done << "}";
}

// Collects the reports of one image.
PartitionProgress Recorder(std::vector<Report>& into) {
  // The vector is captured by reference and must outlive the image run. The step name is copied
  // into a string because the view need not stay valid after the call. Returning true lets the run
  // go on, so this recorder does not cancel.
  return [&into](std::string_view step, std::uint64_t done) {
    into.push_back({std::string(step), done});
    return true;
  };
}

// The relative paths of every file under `dir`, sorted.
std::set<std::string> FilesUnder(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // A missing folder counts as having no files. Without this check the recursive iterator below,
  // which is built without an error code, would throw for a store that has not been created yet.
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// Every file under objects/ is a whole object that decodes under its own ID, and
// there are `want_count` of them (at least that many, and at most `at_most`, when
// `at_most` is given: a pooled writer may have published blocks ahead).
void ExpectOnlyWholeObjects(const objectstore::Store& store, std::size_t want_count,
                            std::optional<std::size_t> at_most = std::nullopt) {
  std::set<std::string> files = FilesUnder(store.Root + "/objects");
  if (at_most) {
    EXPECT_GE(files.size(), want_count);
    EXPECT_LE(files.size(), *at_most);
  } else {
    EXPECT_EQ(files.size(), want_count);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string name = std::filesystem::path(f).filename().string();
    // A failed ASSERT leaves this helper, not the test that called it, so the remaining files go
    // unchecked while the test carries on.
    ASSERT_TRUE(name.ends_with(".obj"));
    // The ID is the file name without its four-character ".obj" ending; parsing it back lets Get
    // check the content against the name it is stored under.
    auto id = objectstore::ParseID(name.substr(0, name.size() - 4));
    ASSERT_TRUE(id) << id.error().message();
    auto content = store.Get(*id, /*verify=*/true);
    EXPECT_TRUE(content) << content.error().message();
  }
}

// The partition's bytes put back together from the row's objects; holes read as zero.
Bytes Reassemble(const objectstore::Store& store, const FileEntry& row) {
  // Starting from zeros is what makes holes read as zero: a range that no chunk covers is left as
  // it is.
  Bytes out(static_cast<std::size_t>(row.Size), 0);
  for (const ChunkRef& c : row.Chunks) {
    auto id = objectstore::ParseID(c.ObjectID);
    EXPECT_TRUE(id);
    // ASSERT macros need a function returning void, so a bad chunk is recorded with EXPECT and
    // skipped, and its range stays zero in the result.
    if (!id) continue;
    auto content = store.Get(*id, /*verify=*/true);
    EXPECT_TRUE(content) << content.error().message();
    if (!content) continue;
    EXPECT_EQ(content->size(), static_cast<std::size_t>(c.LogicalSize));
    std::copy(content->begin(), content->end(),
              out.begin() + static_cast<std::ptrdiff_t>(c.Offset));
  }
  return out;
}

// A 20 MiB sparse image file imaged as a partition of 18.5 MiB:
//   block 0 [0, 4 MiB)      incompressible bytes
//   block 1 [4, 8 MiB)      compressible text
//   block 2 [8, 12 MiB)     never written (a hole of the file): all zero
//   block 3 [12, 16 MiB)    the same bytes as block 0
//   block 4 [16, 18.5 MiB)  1 MiB of other incompressible bytes, then zeros
// The file continues to 20 MiB with data that the partition does not include.
class ImageFileTest : public ::testing::Test {
 protected:
  // Not a multiple of the block size: four blocks take 16 MiB and the fifth holds the remaining
  // 2.5 MiB, which covers the short last block.
  static constexpr std::uint64_t kSize = 18 * MiB + MiB / 2;

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    image_path_ = dir_.path() + "/disk.img";
    auto fd = OpenFile(image_path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    // Sets the length without writing data, so the ranges that are not filled below, such as block
    // 2, read back as zeros.
    ASSERT_EQ(::ftruncate(fd->get(), 20 * MiB), 0);
    auto put = [&](std::uint64_t at, const Bytes& b) {
      ASSERT_EQ(::pwrite(fd->get(), b.data(), b.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(b.size()));
    };
    block0_ = PatternBytes(0, kBlock, 1);
    put(0, block0_);
    put(4 * MiB, objectstore::testing::CompressibleContent(kBlock, 2));
    // The same bytes as block 0 under another offset, so both blocks must end up with one object
    // ID.
    put(12 * MiB, block0_);
    put(16 * MiB, PatternBytes(0, MiB, 3));
    put(19 * MiB, PatternBytes(0, MiB, 4));  // beyond the partition
    ASSERT_TRUE(fd->Close());
    auto file = NativeFileReaderAt::Open(image_path_);
    ASSERT_TRUE(file) << file.error().message();
    file_.emplace(std::move(*file));
    store_.emplace(dir_.path() + "/repo");
  }

  // Images the file as partition d0/p3 with `options` (Size is filled in).
  Result<FileEntry> Write(PartitionImageOptions options) {
    // The options are taken by value, so filling them in here does not touch the caller's copy.
    options.Size = kSize;
    // The store's fake clock makes ModifiedAt predictable; a test that sets its own clock keeps
    // it.
    if (!options.clock) options.clock = &store_->clock;
    // The bound of kSize keeps the data at 19 MiB out of the image although the file itself goes
    // on to 20 MiB.
    partitionReader source(&*file_, kSize);
    return writePartitionImage(store_->store, source, ImagePath(0, 3), options);
  }

  Bytes SourceBytes() {
    auto all = ReadWholeFile(image_path_);
    EXPECT_TRUE(all);
    if (!all) return {};
    // Cuts the 20 MiB file to the 18.5 MiB that the image covers, so that it can be compared with
    // the reassembled chunks.
    all->resize(kSize);
    return *all;
  }

  const objectstore::Store& store() { return store_->store; }

  kv::testing::TempDir dir_;
  std::string image_path_;
  Bytes block0_;
  std::optional<NativeFileReaderAt> file_;
  std::optional<TestStore> store_;
};

// Walks one complete run with a single expected outcome for the row, the counters, the stored
// files and the order of the reports.
TEST_F(ImageFileTest, StoresDataBlocksAndSkipsHoles) {
  BackupMetrics metrics;
  std::vector<Report> reports;
  auto row = Write({.Progress = Recorder(reports), .Counters = &metrics});
  ASSERT_TRUE(row) << row.error().message();

  EXPECT_EQ(row->Path, "@partition/d0/p3");
  EXPECT_EQ(row->Size, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(row->Mode, 0u);
  EXPECT_EQ(row->ModifiedAt, store_->clock.Now());
  EXPECT_EQ(row->Attributes, 0u);
  EXPECT_EQ(row->VersionType, "partition_image");
  EXPECT_EQ(row->ObjectID, "");

  ASSERT_EQ(row->Chunks.size(), 4u);
  // Ordinal, offset and logical size. The ordinal is the block's position in the partition, so the
  // skipped hole leaves a gap: 12 MiB / 4 MiB gives 3, and there is no chunk with ordinal 2. The
  // last size is 18.5 - 16 = 2.5 MiB.
  const std::vector<std::tuple<std::int64_t, std::uint64_t, std::int64_t>> want = {
      {0, 0, kBlock},
      {1, 4 * MiB, kBlock},
      {3, 12 * MiB, kBlock},
      {4, 16 * MiB, 2 * MiB + MiB / 2}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row->Chunks[i].Ordinal, std::get<0>(want[i]));
    EXPECT_EQ(row->Chunks[i].Offset, std::get<1>(want[i]));
    EXPECT_EQ(row->Chunks[i].LogicalSize, std::get<2>(want[i]));
    EXPECT_EQ(row->Chunks[i].ObjectID.size(), 64u);
  }
  // Equal blocks are one object.
  EXPECT_EQ(row->Chunks[0].ObjectID, row->Chunks[2].ObjectID);
  EXPECT_EQ(row->Chunks[0].ObjectID, objectstore::IDString(store().ID(block0_)));
  EXPECT_NE(row->Chunks[0].ObjectID, row->Chunks[1].ObjectID);

  // Four blocks hold data. Blocks 0, 1 and 4 create objects, and block 3 finds the one made for
  // block 0, hence 3 new and 1 reused.
  EXPECT_EQ(metrics.ObjectsNew, 3);
  EXPECT_EQ(metrics.ObjectsReused, 1);
  EXPECT_EQ(metrics.FilesUnchanged, 0);
  EXPECT_EQ(metrics.Elapsed.count(), 0);  // the run's own fields stay untouched
  EXPECT_EQ(metrics.Counting.count(), 0);
  EXPECT_EQ(metrics.Metadata.count(), 0);
  EXPECT_GT(metrics.Reading.count(), 0);
  EXPECT_GT(metrics.Hashing.count(), 0);
  EXPECT_GT(metrics.ExistingCheck.count(), 0);
  EXPECT_GT(metrics.Compressing.count(), 0);
  EXPECT_GT(metrics.Writing.count(), 0);

  ExpectOnlyWholeObjects(store(), 3);
  EXPECT_EQ(Reassemble(store(), *row), SourceBytes());
  // The compressible block was stored compressed.
  auto text_id = objectstore::ParseID(row->Chunks[1].ObjectID);
  ASSERT_TRUE(text_id);
  auto text_size = FileSize(store().PathOf(*text_id));
  ASSERT_TRUE(text_size);
  EXPECT_LT(*text_size, MiB);

  const std::uint64_t end = kSize;
  // The first and last entries belong to the run as a whole. In between, a block reports "reading"
  // with its start and the later steps with its end. The hole [8, 12 MiB) reports "reading" at 8
  // MiB and again at 12 MiB when it is passed over, before block 3 reports its own start at 12
  // MiB. Block 3 stops after "hashing" because its object exists, so it has no "compressing" or
  // "writing" entry.
  const std::vector<Report> want_reports = {
      {"reading", 0},        {"reading", 0},        {"hashing", 4 * MiB},  {"compressing", 4 * MiB},
      {"writing", 4 * MiB},  {"reading", 4 * MiB},  {"hashing", 8 * MiB},  {"compressing", 8 * MiB},
      {"writing", 8 * MiB},  {"reading", 8 * MiB},  {"reading", 12 * MiB}, {"reading", 12 * MiB},
      {"hashing", 16 * MiB}, {"reading", 16 * MiB}, {"hashing", end},      {"compressing", end},
      {"writing", end},      {"writing", end},
  };
  EXPECT_EQ(reports, want_reports);
}

// Stores the row in a new catalog, commits, and loads it again by path. The comparison covers the
// whole row including its chunks, so a field lost on the way in or out shows up here.
TEST_F(ImageFileTest, RowRoundTripsThroughTheCatalog) {
  auto row = Write({});
  ASSERT_TRUE(row) << row.error().message();
  auto db = CreateCatalog(dir_.path() + "/files.sqlite", Bytes(32, 0x11));
  ASSERT_TRUE(db) << db.error().message();
  auto inserter = NewFileInserter(db->get());
  ASSERT_TRUE(inserter) << inserter.error().message();
  ASSERT_TRUE(inserter->Insert(*row));
  ASSERT_TRUE(inserter->Commit());
  auto back = LoadFileEntry(db->get(), row->Path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *row);
}

TEST_F(ImageFileTest, SecondRunReusesEveryObject) {
  auto first = Write({});
  ASSERT_TRUE(first) << first.error().message();
  const std::set<std::string> before = FilesUnder(store().Root);

  // Moving the clock makes the second row's time differ from the first, so the ModifiedAt check at
  // the end cannot pass on a value carried over.
  store_->clock.Advance(std::chrono::hours(1));
  BackupMetrics metrics;
  auto second = Write({.Counters = &metrics});
  ASSERT_TRUE(second) << second.error().message();
  // Compares the paths under the whole store root, so a leftover temporary file would fail this as
  // well as a new object.
  EXPECT_EQ(FilesUnder(store().Root), before);
  // Blocks 0, 1, 3 and 4 all find their objects, which gives 4 reused. Neither encoding nor
  // publishing runs, so both timers stay at exactly zero.
  EXPECT_EQ(metrics.ObjectsNew, 0);
  EXPECT_EQ(metrics.ObjectsReused, 4);
  EXPECT_EQ(metrics.Compressing.count(), 0);
  EXPECT_EQ(metrics.Writing.count(), 0);
  EXPECT_EQ(metrics.FilesUnchanged, 0);  // no parent given
  EXPECT_EQ(second->Chunks, first->Chunks);
  EXPECT_EQ(second->ModifiedAt, store_->clock.Now());
}

// A parent counts as unchanged when its version type and its chunk list match the new image. Its
// path, size and mode are not compared: they differ here on purpose and the parent still matches.
// The returned row is then the parent's with Size and ModifiedAt replaced, so Mode stays 7 while
// Size goes from 12345 to kSize.
TEST_F(ImageFileTest, ParentRowComesBackWhenTheChunksAreEqual) {
  auto first = Write({});
  ASSERT_TRUE(first) << first.error().message();

  FileEntry parent = *first;
  parent.Path = "@partition/d9/p9";  // the parent's own fields are kept
  parent.Size = 12345;
  parent.Mode = 7;

  struct Case {
    std::string name;
    std::function<void(FileEntry&)> change;
    bool unchanged;
  };
  // The chunk cases alter one field at a time, so each would be missed if the comparison left that
  // field out. Chunks[3] is the block with ordinal 4, which is why 5 makes it differ.
  const std::vector<Case> cases = {
      {"equal chunks", [](FileEntry&) {}, true},
      {"another kind", [](FileEntry& p) { p.VersionType = "chunk_list"; }, false},
      {"other ordinal", [](FileEntry& p) { p.Chunks[3].Ordinal = 5; }, false},
      {"other object", [](FileEntry& p) { p.Chunks[1].ObjectID = p.Chunks[0].ObjectID; }, false},
      {"other size", [](FileEntry& p) { p.Chunks[3].LogicalSize -= 1; }, false},
      {"other offset", [](FileEntry& p) { p.Chunks[1].Offset += 1; }, false},
      {"one chunk fewer", [](FileEntry& p) { p.Chunks.pop_back(); }, false},
      {"empty parent", [](FileEntry& p) { p = FileEntry{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->clock.Advance(std::chrono::minutes(1));
    // A fresh copy per case keeps one case's change from leaking into the next.
    FileEntry p = parent;
    c.change(p);
    BackupMetrics metrics;
    auto row = Write({.Counters = &metrics, .Parent = p});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(metrics.FilesUnchanged, c.unchanged ? 1 : 0);
    EXPECT_EQ(metrics.ObjectsReused, 4);  // every block is still read, hashed and checked
    // With a match the parent's own fields come back; otherwise the row must equal that of a run
    // without a parent. Size and ModifiedAt belong to the current run in both cases.
    FileEntry want = c.unchanged ? p : *first;
    want.Size = static_cast<std::int64_t>(kSize);
    want.ModifiedAt = store_->clock.Now();
    EXPECT_EQ(*row, want);
  }
}

// Refuses one chosen progress report per case and checks that the run ends with the cancellation
// error and leaves no partly written object behind.
TEST_F(ImageFileTest, CancellationLeavesOnlyWholeObjects) {
  struct Case {
    std::string step;
    int occurrence;            // which report of that step answers false (1 = the first)
    std::size_t objects_left;  // with one worker; a pool may have published more
  };
  // The object counts follow the order of the blocks. At the second "hashing", block 0 is
  // published and block 1 is not, which leaves 1. "writing" is reported for blocks 0, 1 and 4 and
  // once more at the end, so its fourth report comes when all 3 objects exist.
  const std::vector<Case> cases = {
      {"reading", 1, 0},      // before anything is read
      {"hashing", 2, 1},      // block 1
      {"compressing", 2, 1},  // block 1, after its existence check
      {"writing", 2, 1},      // block 1, encoded but not published
      {"writing", 4, 3},      // the final report
  };
  for (std::size_t workers : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.step + " #" + std::to_string(c.occurrence) + ", workers " +
                   std::to_string(workers));
      // Objects left by an earlier case would be reused, which drops their "compressing" and
      // "writing" reports and shifts the occurrences that the table counts.
      std::filesystem::remove_all(store().Root);
      int seen = 0;
      std::vector<Report> reports;
      PartitionImageOptions options;
      options.Workers = workers;
      // The counter and the vector are changed without a lock, so this test relies on reports
      // arriving one at a time, with four workers as well.
      options.Progress = [&](std::string_view step, std::uint64_t done) {
        reports.push_back({std::string(step), done});
        // The counter moves on matching steps alone, and false is returned once, at the chosen
        // occurrence. A later report would be accepted and recorded, which lets the check on the
        // last entry notice it.
        return !(step == c.step && ++seen == c.occurrence);
      };
      auto row = Write(options);
      ASSERT_FALSE(row);
      EXPECT_TRUE(IsCancelled(row.error()));
      EXPECT_EQ(row.error().message(), "backup cancelled");
      EXPECT_EQ(reports.back().step, c.step);  // nothing is reported after the refusal
      if (workers == 1) {
        ExpectOnlyWholeObjects(store(), c.objects_left);
      } else {
        // The image has three distinct data blocks, so a pool that worked ahead can have published
        // at most 3 objects.
        ExpectOnlyWholeObjects(store(), c.objects_left, 3);
      }
    }
  }
}

// Cancels through the stop token while the progress callback keeps returning true, so the token
// alone must end the run.
TEST_F(ImageFileTest, StopTokenCancelsFromAnotherThread) {
  for (std::size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    std::filesystem::remove_all(store().Root);
    // The two semaphores hold the run inside a known report. The first tells the main thread that
    // block 1 has been hashed; the second keeps the callback waiting until the stop has been
    // requested.
    std::binary_semaphore reached{0}, resume{0};
    std::optional<Result<FileEntry>> result;
    std::jthread worker([&](std::stop_token stop) {
      PartitionImageOptions options;
      options.Stop = stop;
      options.Workers = workers;
      int hashing = 0;
      options.Progress = [&](std::string_view step, std::uint64_t) {
        // The count equals 2 just once, so later "hashing" reports do not wait on a semaphore that
        // nobody releases again.
        if (step == "hashing" && ++hashing == 2) {
          reached.release();
          resume.acquire();
        }
        return true;
      };
      result.emplace(Write(options));
    });
    reached.acquire();
    worker.request_stop();
    // Must come after request_stop: released earlier, the run could go on and finish before the
    // stop was visible.
    resume.release();
    // The result is written by the other thread without a lock; joining first makes it complete
    // and visible before it is read.
    worker.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(IsCancelled(result->error()));
    if (workers == 1) {
      ExpectOnlyWholeObjects(store(), 1);  // block 0 only
    } else {
      ExpectOnlyWholeObjects(store(), 1, 3);
    }
  }
}

// A partition of size zero still gives a row. It has no chunks, the source is not asked for
// anything, and just the opening and closing reports appear.
TEST(WritePartitionImageTest, EmptyPartition) {
  kv::testing::TempDir dir;
  TestStore ts(dir.path() + "/repo");
  PatternReaderAt inner(0);
  partitionReader source(&inner, 0);
  std::vector<Report> reports;
  PartitionImageOptions options;
  options.Progress = Recorder(reports);
  options.clock = &ts.clock;
  auto row = writePartitionImage(ts.store, source, ImagePath(1, 2), options);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Path, "@partition/d1/p2");
  EXPECT_EQ(row->Size, 0);
  EXPECT_TRUE(row->Chunks.empty());
  EXPECT_EQ(reports, (std::vector<Report>{{"reading", 0}, {"writing", 0}}));
  EXPECT_TRUE(inner.Requests().empty());
}

// A kind of error that belongs to this test, so that finding it in the result proves the source's
// own error was passed on.
inline constexpr Sentinel kDeviceGone{"device gone"};

// Covers reads that give too little, fail, or signal the end of the input. Blocks stored before
// the failing one stay in the store, which is what the object count checks.
TEST(WritePartitionImageTest, ReadFailures) {
  struct Case {
    std::string name;
    std::uint64_t inner_size, size;
    // The offset of the request to disturb and the result the inner reader gives for it.
    std::optional<std::pair<std::uint64_t, ReadAtResult>> fault;
    std::string want;
    const Sentinel* want_kind;
    std::size_t objects_left;
  };
  // A block that comes back short is an unexpected end of input even if the reader reports no
  // error: 3 MiB is 3145728 of 4194304 bytes. In the second case the blocks at 0 and 4 MiB are
  // stored and the one at 8 MiB gets nothing, which leaves 2 objects. The device error counts
  // although the full block came with it, whereas ErrEOF with a full count does not.
  const std::vector<Case> cases = {
      {"short read without an error", 12 * MiB, 12 * MiB,
       std::pair<std::uint64_t, ReadAtResult>{0, {3 * MiB, std::nullopt}},
       "partition read at offset 0: got 3145728 of 4194304 bytes: unexpected EOF",
       &ErrUnexpectedEOF, 0},
      {"source ends before the partition", 8 * MiB, 12 * MiB, std::nullopt,
       "partition read at offset 8388608: got 0 of 4194304 bytes: unexpected EOF",
       &ErrUnexpectedEOF, 2},
      {"device error mid-run", 12 * MiB, 12 * MiB,
       std::pair<std::uint64_t, ReadAtResult>{4 * MiB, {kBlock, Error(kDeviceGone)}}, "device gone",
       &kDeviceGone, 1},
      {"end of input with the full count is success", 12 * MiB, 12 * MiB,
       std::pair<std::uint64_t, ReadAtResult>{8 * MiB, {kBlock, Error(ErrEOF)}}, "", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::testing::TempDir dir;
    TestStore ts(dir.path() + "/repo");
    PatternReaderAt inner(c.inner_size);
    if (c.fault) inner.FailAt(c.fault->first, c.fault->second);
    partitionReader source(&inner, c.size);
    PartitionImageOptions options;
    options.Size = c.size;
    auto row = writePartitionImage(ts.store, source, ImagePath(0, 1), options);
    if (c.want_kind == nullptr) {
      EXPECT_TRUE(row) << row.error().message();
    } else {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().message(), c.want);
      EXPECT_TRUE(row.error().Is(*c.want_kind));
    }
    ExpectOnlyWholeObjects(ts.store, c.objects_left);
  }
}

// An error from the store must reach the caller without added text. The same call is made directly
// first, and its message is the one the image has to return.
TEST(WritePartitionImageTest, StoreErrorsComeBackUnchanged) {
  kv::testing::TempDir dir;
  TestStore ts(dir.path() + "/repo");
  PatternReaderAt inner(kBlock);
  // The ID of the block that the image will hash, since the reader serves the same pattern from
  // offset 0. This tells where the obstacle has to be placed.
  const objectstore::ObjectID id = ts.store.ID(PatternBytes(0, kBlock));
  // The object's folder is a file: the existence check cannot open the object.
  const std::string folder = ParentDir(ts.store.PathOf(id));
  // Creates the levels above the object's folder and leaves the folder's own name free for the
  // file that takes its place.
  ASSERT_TRUE(MakeDirs(ParentDir(folder), 0700));
  {
    auto f = OpenFile(folder, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
  }
  auto direct = ts.store.ReuseExistingForWrite(id, kBlock);
  ASSERT_FALSE(direct);

  partitionReader source(&inner, kBlock);
  PartitionImageOptions options;
  options.Size = kBlock;
  auto row = writePartitionImage(ts.store, source, ImagePath(0, 1), options);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), direct.error().message());
  EXPECT_TRUE(row.error().Has(std::errc::not_a_directory));
}

// Computes t * size / sum rounded down and capped at size: 3 * 100 / 10 is 30, 1 * 10 / 3 is 3,
// and 6 * 100 / 5 would be 120 but gives 100. A sum of zero gives the full size, which avoids a
// division by zero.
TEST(PartitionImageHelpersTest, ScaleUint64) {
  struct Case {
    std::uint64_t t, size, sum, want;
  };
  const std::uint64_t big = std::uint64_t{1} << 62;
  for (const Case& c : std::vector<Case>{
           {0, 100, 0, 100},
           {5, 100, 5, 100},
           {6, 100, 5, 100},
           {0, 100, 10, 0},
           {3, 100, 10, 30},
           {1, 10, 3, 3},
           {big - 1, big, big, big - 1},  // needs more than 64 bits in between
           {big / 2, 3 * big, big, 3 * big / 2},
       }) {
    SCOPED_TRACE(std::to_string(c.t) + "/" + std::to_string(c.sum));
    EXPECT_EQ(scaleUint64(c.t, c.size, c.sum), c.want);
  }
}

// Empty input counts as all zero. The single set byte is tried at the first, second, middle and
// last position, so a scan that skips either end would fail.
TEST(PartitionImageHelpersTest, IsAllZero) {
  EXPECT_TRUE(isAllZero({}));
  Bytes b(kBlock, 0);
  EXPECT_TRUE(isAllZero(b));
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, kBlock / 2, kBlock - 1}) {
    SCOPED_TRACE(at);
    b[at] = 1;
    EXPECT_FALSE(isAllZero(b));
    // Cleared again so that the next position is tested with just one byte set.
    b[at] = 0;
  }
}

// Used clusters read through a volume's bitmap: a 64 MiB volume of 4 KiB
// clusters with the clusters at 0 and at 20 MiB (two) in use.
class UsedClustersTest : public ::testing::Test {
 protected:
  // The device name has no trailing backslash. The volume root is this name with one added, and
  // the tests pass that longer form as VolumeRoot.
  static constexpr const char* kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

  void SetUp() override {
    FakeVolume v;
    v.device = kDevice;
    v.root = std::string(kDevice) + "\\";
    // These numbers must agree: 512 * 8 is 4096 bytes per cluster, 64 MiB / 4096 is 16384
    // clusters, and one bit for each takes 2048 bytes of bitmap.
    v.space.total_bytes = 64 * MiB;
    v.geometry.bytes_per_sector = 512;
    v.geometry.sectors_per_cluster = 8;
    v.geometry.total_clusters = 16384;
    v.clusters = 16384;
    v.bitmap = Bytes(2048, 0);
    v.bitmap[0] = 0x01;         // cluster 0
    // 20 MiB / 4096 is cluster 5120, whose bit is in byte 640. The lowest bit stands for the
    // lowest cluster, so 0x03 marks 5120 and 5121.
    v.bitmap[5120 / 8] = 0x03;  // clusters 5120 and 5121 (20 MiB)
    volumes_.AddVolume(v);
  }

  Result<FileEntry> Write(ReaderAt& source, std::uint64_t size, std::string volume_root, bool ntfs,
                          std::vector<Report>* reports = nullptr) {
    PartitionImageOptions options;
    options.Size = size;
    options.VolumeRoot = std::move(volume_root);
    options.IsNTFS = ntfs;
    options.Volumes = &volumes_;
    // Without a vector the Progress option stays unset, which the image run accepts.
    if (reports) options.Progress = Recorder(*reports);
    return writePartitionImage(store_.store, source, ImagePath(0, 2), options);
  }

  // Declared before the store because the store's path is built from it. Members are destroyed in
  // reverse order, so the folder also outlives the store.
  kv::testing::TempDir dir_;
  TestStore store_{dir_.path() + "/repo"};
  FakeVolumeIo volumes_;
};

TEST_F(UsedClustersTest, ReadsOnlyBlocksWithUsedClustersAndZeroesFreeSpace) {
  const std::uint64_t size = 64 * MiB;
  PatternReaderAt inner(size);
  partitionReader source(&inner, size);
  std::vector<Report> reports;
  auto row = Write(source, size, std::string(kDevice) + "\\", true, &reports);
  ASSERT_TRUE(row) << row.error().message();

  // Of sixteen blocks, the two that hold a used cluster are read, and they are read whole.
  EXPECT_EQ(inner.Requests(),
            (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, kBlock}, {20 * MiB, kBlock}}));
  // Ordinals here count the blocks picked from the bitmap: the block at 20 MiB is number 1,
  // although its position in the partition would make it 5.
  ASSERT_EQ(row->Chunks.size(), 2u);
  EXPECT_EQ(row->Chunks[0].Ordinal, 0);
  EXPECT_EQ(row->Chunks[0].Offset, 0u);
  EXPECT_EQ(row->Chunks[1].Ordinal, 1);
  EXPECT_EQ(row->Chunks[1].Offset, 20 * MiB);

  // Free clusters inside a block that is read must come out as zeros, so just one cluster at 0 and
  // two at 20 MiB keep the pattern.
  Bytes want(size, 0);
  auto keep = [&](std::uint64_t at, std::size_t n) {
    Bytes b = PatternBytes(at, n);
    std::copy(b.begin(), b.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
  };
  keep(0, 4096);
  keep(20 * MiB, 8192);
  EXPECT_TRUE(Reassemble(store_.store, *row) == want);

  // Progress is scaled to the partition size. The two blocks make 8 MiB of work, so finishing the
  // first reports 4 / 8 * 64 = 32 MiB and finishing the second reports the full 64 MiB.
  const std::vector<Report> want_reports = {
      {"reading", 0},        {"scanning", 0},       {"scanning", 0},
      {"reading", 0},        {"hashing", 32 * MiB}, {"compressing", 32 * MiB},
      {"writing", 32 * MiB}, {"reading", 32 * MiB}, {"hashing", size},
      {"compressing", size}, {"writing", size},     {"writing", size},
  };
  EXPECT_EQ(reports, want_reports);
  // Volume handles opened for the scan must be closed again by the end of the run.
  EXPECT_EQ(volumes_.Opened(), volumes_.Closed());
}

// The partition is 1 MiB larger than the volume. No bitmap bit describes that tail, so it is read
// and stored as it is, in a last chunk of 1 MiB.
TEST_F(UsedClustersTest, BytesBeyondTheVolumeAreAlwaysKept) {
  const std::uint64_t size = 65 * MiB;
  PatternReaderAt inner(size);
  partitionReader source(&inner, size);
  auto row = Write(source, size, std::string(kDevice) + "\\", true);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(inner.Requests(), (std::vector<std::pair<std::uint64_t, std::size_t>>{
                                  {0, kBlock}, {20 * MiB, kBlock}, {64 * MiB, MiB}}));
  ASSERT_EQ(row->Chunks.size(), 3u);
  EXPECT_EQ(row->Chunks[2].Ordinal, 2);
  EXPECT_EQ(row->Chunks[2].Offset, 64 * MiB);
  EXPECT_EQ(row->Chunks[2].LogicalSize, static_cast<std::int64_t>(MiB));
  auto tail = store_.store.Get(*objectstore::ParseID(row->Chunks[2].ObjectID), true);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(*tail == PatternBytes(64 * MiB, MiB));
}

// Falls back to reading the full partition when the bitmap gives nothing to go by. The first two
// cases do not try a scan at all; the other two report "scanning" and then give up, the last
// because the fake volume's 64 MiB exceed the partition's 8 MiB.
TEST_F(UsedClustersTest, WithoutUsableRangesThePartitionIsReadWhole) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string root;
    bool ntfs;
    bool scans;
  };
  const std::vector<Case> cases = {
      {"not NTFS", 8 * MiB, std::string(kDevice) + "\\", false, false},
      {"no volume root", 8 * MiB, "", true, false},
      {"bitmap cannot be read", 8 * MiB, "\\\\?\\GLOBALROOT\\Device\\Missing\\", true, true},
      {"partition smaller than its volume", 8 * MiB, std::string(kDevice) + "\\", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases and the pattern is the same, so later cases can reuse
    // objects. The checks therefore look at reads and rows, not at object counts.
    PatternReaderAt inner(c.size);
    partitionReader source(&inner, c.size);
    std::vector<Report> reports;
    auto row = Write(source, c.size, c.root, c.ntfs, &reports);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(inner.Requests(),
              (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, kBlock}, {4 * MiB, kBlock}}));
    ASSERT_EQ(row->Chunks.size(), 2u);
    EXPECT_TRUE(Reassemble(store_.store, *row) == PatternBytes(0, c.size));  // nothing zeroed
    const bool scanned = std::any_of(reports.begin(), reports.end(),
                                     [](const Report& r) { return r.step == "scanning"; });
    EXPECT_EQ(scanned, c.scans);
    EXPECT_EQ(reports.back(), (Report{"writing", c.size}));
  }
}

// Refusing the first "scanning" report must end the run before the volume is queried and before
// the partition is read.
TEST_F(UsedClustersTest, CancelWhileScanningReadsNothing) {
  PatternReaderAt inner(64 * MiB);
  partitionReader source(&inner, 64 * MiB);
  PartitionImageOptions options;
  options.Size = 64 * MiB;
  options.VolumeRoot = std::string(kDevice) + "\\";
  options.IsNTFS = true;
  options.Volumes = &volumes_;
  options.Progress = [](std::string_view step, std::uint64_t) { return step != "scanning"; };
  auto row = writePartitionImage(store_.store, source, ImagePath(0, 2), options);
  ASSERT_FALSE(row);
  EXPECT_TRUE(IsCancelled(row.error()));
  EXPECT_TRUE(inner.Requests().empty());
  EXPECT_TRUE(volumes_.Requests().empty());
}

}  // namespace
}  // namespace kv::repository
