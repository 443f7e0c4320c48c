#include "internal/repository/partition_image_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/eof.h"
#include "internal/objectstore/id.h"
#include "internal/repository/allocated_ranges.h"
#include "internal/repository/cancel.h"
#include "internal/volumebitmap/volumebitmap.h"

namespace kv::repository {
namespace {

using Stopwatch = std::chrono::steady_clock;

// The blocks to read and, when only used clusters are read, the ranges to keep.
struct BlockPlan {
  std::vector<Range> blocks;
  std::optional<std::vector<Range>> allocated;
};

// One writePartitionImage call: its callbacks, counters and reports.
class ImageRun {
 public:
  explicit ImageRun(const PartitionImageOptions& options)
      : options_(options), counters_(options.Counters ? *options.Counters : private_counters_) {}

  BackupMetrics& counters() { return counters_; }

  // Reports a step; false (or a requested stop) becomes the cancellation error.
  Result<> Report(std::string_view step, std::uint64_t done) {
    bool go_on = !options_.Progress || options_.Progress(step, done);
    if (!go_on || options_.Stop.stop_requested()) return Error(contextCancelled);
    return {};
  }

  // The whole partition in consecutive blocks, or the blocks that touch used
  // clusters when the cluster bitmap can be used.
  Result<BlockPlan> PlanBlocks() {
    BlockPlan plan;
    const std::uint64_t size = options_.Size;
    if (options_.IsNTFS && !options_.VolumeRoot.empty()) {
      KV_TRY(Report("scanning", 0));
      platform::VolumeIo& io = options_.Volumes ? *options_.Volumes : platform::LocalVolumeIo();
      auto usage = volumebitmap::UsedRanges(options_.VolumeRoot, io);
      if (usage && !usage->Ranges.empty()) {
        plan.allocated = partitionAllocatedRanges(usage->Ranges, usage->TotalSize, size);
        if (plan.allocated) {
          plan.blocks = volumebitmap::AlignRanges(*plan.allocated, size, kPartitionBlockSize);
        }
      }
      KV_TRY(Report("scanning", 0));
    }
    if (!plan.allocated) {
      for (std::uint64_t start = 0; start < size; start += kPartitionBlockSize) {
        plan.blocks.push_back({start, std::min(kPartitionBlockSize, size - start)});
      }
    }
    return plan;
  }

 private:
  const PartitionImageOptions& options_;
  BackupMetrics private_counters_;
  BackupMetrics& counters_;
};

// Adds the time since `start` to `total`.
void AddSince(std::chrono::nanoseconds& total, Stopwatch::time_point start) {
  total += std::chrono::duration_cast<std::chrono::nanoseconds>(Stopwatch::now() - start);
}

Time NowUTC(Clock* clock) { return (clock ? *clock : SystemClock()).Now(); }

}  // namespace

bool isAllZero(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  return bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

bool partitionChunksEqual(const std::vector<ChunkRef>& a, const std::vector<ChunkRef>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Ordinal != b[i].Ordinal || a[i].ObjectID != b[i].ObjectID ||
        a[i].LogicalSize != b[i].LogicalSize || a[i].Offset != b[i].Offset) {
      return false;
    }
  }
  return true;
}

std::uint64_t scaleUint64(std::uint64_t t, std::uint64_t size, std::uint64_t sum) {
  if (sum == 0 || t >= sum) return size;
  unsigned __int128 product = static_cast<unsigned __int128>(t) * size;
  return static_cast<std::uint64_t>(product / sum);
}

Result<FileEntry> writePartitionImage(const objectstore::Store& store, ReaderAt& source,
                                      const std::string& image_path,
                                      const PartitionImageOptions& options) {
  ImageRun run(options);
  BackupMetrics& counters = run.counters();
  const std::uint64_t size = options.Size;

  KV_TRY(run.Report("reading", 0));
  Bytes buffer(kPartitionBlockSize);
  KV_ASSIGN_OR_RETURN(BlockPlan plan, run.PlanBlocks());

  std::uint64_t sum = 0;
  for (const Range& b : plan.blocks) sum += b.Length;
  std::uint64_t done = 0;
  std::vector<ChunkRef> chunks;

  for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
    const std::uint64_t s = plan.blocks[i].Start;
    const std::uint64_t length = plan.blocks[i].Length;
    KV_TRY(run.Report("reading", scaleUint64(done, size, sum)));

    const std::size_t want = static_cast<std::size_t>(std::min(length, kPartitionBlockSize));
    auto started = Stopwatch::now();
    ReadAtResult got =
        source.ReadAt(std::span(buffer).first(want), static_cast<std::int64_t>(s));
    AddSince(counters.Reading, started);
    if (got.error && !got.eof()) return *got.error;
    if (got.count != want) {
      return Error(ErrUnexpectedEOF)
          .Wrap("partition read at offset " + std::to_string(s) + ": got " +
                std::to_string(got.count) + " of " + std::to_string(want) + " bytes");
    }
    const std::span<std::uint8_t> block = std::span(buffer).first(got.count);
    const std::uint64_t next = done + length;
    if (plan.allocated) zeroUnallocated(block, s, *plan.allocated);

    if (isAllZero(block)) {
      KV_TRY(run.Report("reading", scaleUint64(next, size, sum)));
      done = next;
      continue;
    }

    KV_TRY(run.Report("hashing", scaleUint64(next, size, sum)));
    started = Stopwatch::now();
    const objectstore::ObjectID id = store.ID(block);
    AddSince(counters.Hashing, started);

    started = Stopwatch::now();
    auto exists = store.ReuseExistingForWrite(id, block.size());
    AddSince(counters.ExistingCheck, started);
    if (!exists) return exists.error();

    ChunkRef chunk{static_cast<std::int64_t>(i), objectstore::IDString(id),
                   static_cast<std::int64_t>(block.size()), s};
    if (*exists) {
      ++counters.ObjectsReused;
      chunks.push_back(std::move(chunk));
      done = next;
      continue;
    }

    KV_TRY(run.Report("compressing", scaleUint64(next, size, sum)));
    started = Stopwatch::now();
    auto encoded = store.EncodeWithID(block, id);
    AddSince(counters.Compressing, started);
    if (!encoded) return encoded.error();

    KV_TRY(run.Report("writing", scaleUint64(next, size, sum)));
    started = Stopwatch::now();
    auto published = store.PublishEncoded(encoded->bytes, encoded->header);
    AddSince(counters.Writing, started);
    if (!published) return published.error();
    ++counters.ObjectsNew;
    chunk.ObjectID = objectstore::IDString(*published);
    chunks.push_back(std::move(chunk));
    done = next;
  }

  KV_TRY(run.Report("writing", size));

  if (options.Parent.VersionType == kVersionPartitionImage &&
      partitionChunksEqual(options.Parent.Chunks, chunks)) {
    ++counters.FilesUnchanged;
    FileEntry row = options.Parent;
    row.Size = static_cast<std::int64_t>(size);
    row.ModifiedAt = NowUTC(options.clock);
    return row;
  }

  FileEntry row;
  row.Path = image_path;
  row.Size = static_cast<std::int64_t>(size);
  row.Mode = 0;
  row.ModifiedAt = NowUTC(options.clock);
  row.Attributes = 0;
  row.VersionType = std::string(kVersionPartitionImage);
  row.Chunks = std::move(chunks);
  return row;
}

}  // namespace kv::repository
