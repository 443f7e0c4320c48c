#include "internal/repository/partition_image_writer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/bytes.h"
#include "internal/base/eof.h"
#include "internal/base/workers.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/stream_check.h"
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

using std::chrono::nanoseconds;

// The memory that the blocks in flight of a pooled image may hold (blocks as
// read, the content of existing objects being checked, and sealed objects until
// they are written): the number of blocks in flight follows from it, whatever the
// number of cores.
constexpr std::size_t kInFlightBytes = std::size_t{80} << 20;
// Blocks in flight per worker, buffer or not: blocks done out of order wait to be
// taken back without keeping the workers from reading the next ones.
constexpr std::size_t kPositionsPerWorker = 4;
// Threads that write and flush sealed objects. A publication gives its buffer
// back once the object is written, so a flush that waits for the disk holds no
// memory of the pool: the objects on their way to the disk are bounded by these
// threads and the ring's positions, not by the buffers or the cores.
constexpr std::size_t kPublishers = 32;

struct ObjectIDHash {
  std::size_t operator()(const objectstore::ObjectID& id) const {
    std::size_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

// The reports that come before a block's store work, in the order a block passes
// them.
enum class Stage { kHashing, kCompressing, kWriting };

std::string_view StepOf(Stage stage) {
  switch (stage) {
    case Stage::kHashing:
      return "hashing";
    case Stage::kCompressing:
      return "compressing";
    case Stage::kWriting:
      break;
  }
  return "writing";
}

// What became of one block.
enum class Fate {
  kPending,
  kReadFailed,  // `error` holds the read failure
  kHole,        // all zero: no chunk
  kExisted,     // the object existed already
  kPublished,   // the object was written
  kShared,      // another block of this image with the same ID does the store work
  kFailed,      // `error` failed the stage that follows the report `stage`
  kStopped,     // a gate said stop at the report `stage`
};

class Region;

// One block on its way through the writer, with the memory it is read into.
struct Block {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  Bytes buffer;            // the one-thread writer's buffer
  Region* read = nullptr;  // a pooled image's buffer
  std::uint8_t* data = nullptr;
  std::size_t count = 0;
  Fate fate = Fate::kPending;
  Stage stage = Stage::kHashing;
  std::optional<Error> error;
  objectstore::ObjectID id{};
  bool claimed = false;  // this block did the store work for its ID
  nanoseconds reading{0}, hashing{0}, checking{0}, compressing{0}, writing{0};
  // The sealed object waiting for its publication (pooled images).
  Region* sealed = nullptr;
  std::size_t sealed_length = 0;
  objectstore::Header header{};

  // Makes this block `i` of the plan, at `r`, keeping the buffer.
  void Reset(std::size_t i, const Range& r) {
    index = i;
    start = r.Start;
    length = r.Length;
    count = 0;
    fate = Fate::kPending;
    stage = Stage::kHashing;
    error.reset();
    id = {};
    claimed = false;
    sealed_length = 0;
    reading = hashing = checking = compressing = writing = nanoseconds(0);
  }
  std::span<std::uint8_t> bytes() { return {data, count}; }
};

// Reads the block into `room` (at least a block long); a failure becomes its fate.
void ReadBlock(ReaderAt& source, Block& b, std::span<std::uint8_t> room) {
  const std::size_t want = static_cast<std::size_t>(std::min(b.length, kPartitionBlockSize));
  b.data = room.data();
  auto started = Stopwatch::now();
  ReadAtResult got = source.ReadAt(room.first(want), static_cast<std::int64_t>(b.start));
  AddSince(b.reading, started);
  b.count = std::min(got.count, want);
  if (got.error && !got.eof()) {
    b.fate = Fate::kReadFailed;
    b.error = *got.error;
  } else if (got.count != want) {
    b.fate = Fate::kReadFailed;
    b.error = Error(ErrUnexpectedEOF)
                  .Wrap("partition read at offset " + std::to_string(b.start) + ": got " +
                        std::to_string(got.count) + " of " + std::to_string(want) + " bytes");
  }
}

// The object IDs that the blocks of one pooled image check or publish: the first
// block to reach an ID does its store work, and other blocks with that ID take its
// outcome instead of checking or writing the same object again.
class Claims {
 public:
  // True when this is the first claim of `id`.
  bool Claim(const objectstore::ObjectID& id) {
    std::lock_guard lock(mu_);
    return outcomes_.try_emplace(id, Fate::kPending).second;
  }
  // Records the outcome of the claimed `id`.
  void Settle(const objectstore::ObjectID& id, Fate fate) {
    {
      std::lock_guard lock(mu_);
      outcomes_[id] = fate;
    }
    settled_.notify_all();
  }
  // The outcome of the claimed `id` once there is one; kStopped when `stopping`
  // turns true first.
  template <class Stopping>
  Fate Wait(const objectstore::ObjectID& id, Stopping stopping) {
    std::unique_lock lock(mu_);
    Fate fate = Fate::kPending;
    settled_.wait(lock, [&] {
      fate = outcomes_.at(id);
      return fate != Fate::kPending || stopping();
    });
    return fate == Fate::kPending ? Fate::kStopped : fate;
  }
  // Forgets `id` once its owner was taken back: a block that reaches the ID later
  // claims it afresh and finds the object in the store. Keeps the map to the
  // blocks in flight.
  void Forget(const objectstore::ObjectID& id) {
    std::lock_guard lock(mu_);
    outcomes_.erase(id);
  }
  // Wakes every Wait to look at its `stopping` again.
  void WakeAll() {
    { std::lock_guard lock(mu_); }
    settled_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable settled_;
  std::unordered_map<objectstore::ObjectID, Fate, ObjectIDHash> outcomes_;  // Guarded by mu_.
};

// The store work of a block whose ID is known: the existence check, encoding and
// publication. `gate` (Stage -> bool) is asked at the reports "compressing" and
// "writing" and may stop the block there; `release` (Block&) is called once the
// block's bytes are no longer needed, before the object is published.
template <class Gate, class Release>
void StoreBlock(const objectstore::Store& store, Block& b, Gate& gate, Release& release) {
  auto fail = [&b](Stage stage, Error err) {
    b.fate = Fate::kFailed;
    b.stage = stage;
    b.error = std::move(err);
  };
  auto stop_at = [&b](Stage stage) {
    b.fate = Fate::kStopped;
    b.stage = stage;
  };
  const std::span<std::uint8_t> block = b.bytes();
  auto started = Stopwatch::now();
  auto exists = store.ReuseExistingForWrite(b.id, block.size());
  AddSince(b.checking, started);
  if (!exists || *exists) release(b);
  if (!exists) return fail(Stage::kHashing, exists.error());
  if (*exists) {
    b.fate = Fate::kExisted;
    return;
  }
  if (!gate(Stage::kCompressing)) {
    release(b);
    return stop_at(Stage::kCompressing);
  }
  started = Stopwatch::now();
  auto encoded = store.EncodeWithID(block, b.id);
  AddSince(b.compressing, started);
  release(b);
  if (!encoded) return fail(Stage::kCompressing, encoded.error());
  if (!gate(Stage::kWriting)) return stop_at(Stage::kWriting);
  started = Stopwatch::now();
  auto published = store.PublishEncoded(encoded->bytes, encoded->header);
  AddSince(b.writing, started);
  if (!published) return fail(Stage::kWriting, published.error());
  b.id = *published;
  b.fate = Fate::kPublished;
}

// All the work of a block after its read: zeroing of free clusters, the zero test,
// the ID and the store work. `gate` is also asked at "hashing". With `claims`, a
// block whose ID another block claimed first ends after hashing as kShared and
// keeps its bytes (the caller may have to store them after all); every other
// block releases them.
template <class Gate, class Release>
void WorkBlock(const objectstore::Store& store, const std::optional<std::vector<Range>>& allocated,
               Block& b, Gate& gate, Release& release, Claims* claims) {
  const std::span<std::uint8_t> block = b.bytes();
  if (allocated) zeroUnallocated(block, b.start, *allocated);
  if (isAllZero(block)) {
    release(b);
    b.fate = Fate::kHole;
    return;
  }
  if (!gate(Stage::kHashing)) {
    release(b);
    b.fate = Fate::kStopped;
    b.stage = Stage::kHashing;
    return;
  }
  auto started = Stopwatch::now();
  b.id = store.ID(block);
  AddSince(b.hashing, started);
  if (claims && !claims->Claim(b.id)) {
    b.fate = Fate::kShared;
    return;
  }
  b.claimed = claims != nullptr;
  const objectstore::ObjectID claimed = b.id;
  StoreBlock(store, b, gate, release);
  if (claims) claims->Settle(claimed, b.fate);
}

// The caller's side of an image: takes the blocks back in block order, makes the
// reports, counts and builds the chunk list.
class Collector {
 public:
  Collector(ImageRun& run, std::uint64_t size, std::uint64_t sum)
      : run_(run), size_(size), sum_(sum) {}

  std::vector<ChunkRef> TakeChunks() { return std::move(chunks_); }

  // The report before the next block is read.
  Result<> BeforeRead() { return run_.Report("reading", scaleUint64(done_, size_, sum_)); }

  // Starts taking back `b`: the stage reports from here on count it as done.
  void Begin(const Block& b) {
    current_ = b.length;
    AddTimes(b);
  }

  // The report at `stage` of the block being taken back.
  Result<> Report(Stage stage) {
    return run_.Report(StepOf(stage), scaleUint64(done_ + current_, size_, sum_));
  }

  // Records the outcome of `b`, whose stage reports were all made (a hole makes its
  // second "reading" report here): the block is done, or its failure is returned.
  Result<> Finish(const Block& b) {
    switch (b.fate) {
      case Fate::kReadFailed:
      case Fate::kFailed:
        return *b.error;
      case Fate::kStopped:
        return Error(contextCancelled);
      case Fate::kHole:
        KV_TRY(run_.Report("reading", scaleUint64(done_ + current_, size_, sum_)));
        break;
      case Fate::kExisted:
        ++run_.counters().ObjectsReused;
        Append(b);
        break;
      case Fate::kPublished:
        ++run_.counters().ObjectsNew;
        Append(b);
        break;
      case Fate::kPending:
      case Fate::kShared:
        return Error("partition image: block " + std::to_string(b.index) + " has no outcome");
    }
    done_ += b.length;
    return {};
  }

  // Takes back `b` as the pool left it: makes the reports the one-thread writer
  // makes for it and records its outcome. `shared` (ID -> Fate) gives the outcome of
  // the block that did the store work for b's ID; `redo` (Block&) does b's store
  // work on this thread, with its reports, when that block failed.
  template <class Shared, class Redo>
  Result<> TakePooled(Block& b, Shared& shared, Redo& redo) {
    if (b.fate == Fate::kReadFailed || b.fate == Fate::kHole) return Finish(b);
    KV_TRY(Report(Stage::kHashing));
    if (b.fate == Fate::kStopped) return Finish(b);
    // An object that an earlier block of this image found or wrote is in the store.
    if (seen_.contains(b.id)) {
      b.fate = Fate::kExisted;
      return Finish(b);
    }
    if (b.fate == Fate::kShared) {
      b.fate = shared(b.id);
      if (b.fate == Fate::kFailed) {
        b.error.reset();
        redo(b);
        return Finish(b);
      }
    }
    if (b.fate == Fate::kPublished || b.fate == Fate::kFailed) {
      const Stage last = b.fate == Fate::kPublished ? Stage::kWriting : b.stage;
      if (last >= Stage::kCompressing) KV_TRY(Report(Stage::kCompressing));
      if (last >= Stage::kWriting) KV_TRY(Report(Stage::kWriting));
    }
    return Finish(b);
  }

 private:
  void AddTimes(const Block& b) {
    BackupMetrics& c = run_.counters();
    c.Reading += b.reading;
    c.Hashing += b.hashing;
    c.ExistingCheck += b.checking;
    c.Compressing += b.compressing;
    c.Writing += b.writing;
  }
  void Append(const Block& b) {
    seen_.insert(b.id);
    chunks_.push_back({static_cast<std::int64_t>(b.index), objectstore::IDString(b.id),
                       static_cast<std::int64_t>(b.count), b.start});
  }

  ImageRun& run_;
  const std::uint64_t size_, sum_;
  std::uint64_t done_ = 0;
  std::uint64_t current_ = 0;
  std::vector<ChunkRef> chunks_;
  std::unordered_set<objectstore::ObjectID, ObjectIDHash> seen_;
};

// One buffer of a pooled image: an anonymous mapping, aligned to pages, that holds
// a block as read, the content of an existing object being checked, or a sealed
// object. Its pages are charged to the pool as they come into use, and given back
// to the system when the pool needs the memory for another buffer.
class Region {
 public:
  // The room of every buffer: a block, and the longest sealed object of a block,
  // in whole pages.
  static std::size_t Size() {
    static const std::size_t size = Pages(
        std::max<std::size_t>(objectstore::EncodedRoom(kPartitionBlockSize), kPartitionBlockSize));
    return size;
  }
  // `n` bytes rounded up to whole pages.
  static std::size_t Pages(std::size_t n) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }

  // A new buffer with nothing charged, or the mapping's error.
  static Result<std::unique_ptr<Region>> Make() {
    void* p = ::mmap(nullptr, Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Error::FromErrno(errno, "partition image: map a buffer");
    return std::unique_ptr<Region>(new Region(static_cast<std::uint8_t*>(p)));
  }
  ~Region() { ::munmap(data_, Size()); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  std::span<std::uint8_t> room() const { return {data_, Size()}; }
  // The bytes from the start whose pages may be in memory.
  std::size_t charged() const { return charged_; }
  void Charge(std::size_t n) { charged_ = std::max(charged_, Pages(n)); }
  // Gives the pages from `keep` (whole pages) on back to the system; they read as
  // zeros afterwards.
  void TrimTo(std::size_t keep) {
    if (keep >= charged_) return;
    ::madvise(data_ + keep, charged_ - keep, MADV_DONTNEED);
    charged_ = keep;
  }

 private:
  explicit Region(std::uint8_t* data) : data_(data) {}
  std::uint8_t* const data_;
  std::size_t charged_ = 0;
};

// The threads of a pooled image: workers that each claim the next block in order,
// read it and do its work up to its sealed object (reading on the thread that
// works on the block keeps every core busy with one block, without threads that
// only copy and wait), and publishers that write and flush the sealed objects, so
// that compression goes on while objects reach the disk. The caller takes the
// blocks back in order with Take and hands each back with Release; a block is
// taken back only once its object is published (durable), so everything the
// caller records afterwards (the catalog, the manifest) comes after the objects
// it names.
//
// A block in flight takes one of a ring of positions, so reading is never more
// than the ring ahead of the caller, and all the memory of the blocks in flight is
// charged to one pool of kInFlightBytes, page by page (Region): a block as read
// until its bytes are no longer needed, the content of an existing object while it
// is checked, and room for a sealed object until it is written into its file (its
// flush then waits without it). A buffer given back keeps its pages for the next
// use (they are in memory and aligned, so neither faulted in nor copied into
// across cache lines) until the pool needs them elsewhere. The last part of the
// pool, a buffer's worth, is kept for the oldest block in a worker's hands: it can
// always finish and give its memory back, so blocks that wait for memory never
// wait for each other for good. A read leaves room for what the blocks already
// read are expected to need next, so that they seldom wait holding their read.
//
// Destruction stops the threads at their next gate and joins them, so an object
// being published is finished and no partial object is left.
class Pipeline {
 public:
  Pipeline(const objectstore::Store& store, ReaderAt& source, const BlockPlan& plan,
           std::size_t workers, std::stop_token stop)
      : store_(store),
        source_(source),
        plan_(plan),
        stop_(std::move(stop)),
        ring_(std::min(workers * kPositionsPerWorker + kPublishers,
                       std::max<std::size_t>(plan.blocks.size(), 1))),
        ready_(ring_.size(), false),
        read_ok_(ring_.size(), false) {
    ShareMallocArena();
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    // Publication mostly waits for the disk, holding no buffer while it does.
    const std::size_t publishers = std::min(kPublishers, ring_.size());
    for (std::size_t i = 0; i < publishers; ++i) threads_.emplace_back([this] { Publish(); });
  }

  ~Pipeline() {
    RequestStop();
    for (std::thread& t : threads_) t.join();
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Ends the pipeline at the threads' next gate; Take then returns null.
  void RequestStop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      stopping_flag_.store(true);
    }
    space_.notify_all();
    publish_.notify_all();
    ready_cv_.notify_all();
    claims_.WakeAll();
  }

  // Block `i` once its work is done, or null when the pipeline stops first.
  Block* Take(std::size_t i) {
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return stopping_ || ready_[i % ring_.size()]; });
    return ready_[i % ring_.size()] ? &ring_[i % ring_.size()] : nullptr;
  }

  // Hands block `i` (and its buffer, when it still has one) back to the pool.
  void Release(std::size_t i) {
    Block& b = ring_[i % ring_.size()];
    {
      std::lock_guard lock(mu_);
      ready_[i % ring_.size()] = false;
      released_ = i + 1;
      GiveLocked(b.read);
    }
    space_.notify_all();
  }

  // The outcome of the block that claimed `id`.
  Fate SharedOutcome(const objectstore::ObjectID& id) {
    return claims_.Wait(id, [this] { return Stopping(); });
  }

  // Ends the claim of a block that was taken back.
  void Forget(const objectstore::ObjectID& id) { claims_.Forget(id); }

 private:
  bool Stopping() const { return stopping_flag_.load() || stop_.stop_requested(); }

  // What the blocks outside the pool's memory reserve may hold at most; the reserve
  // is the oldest working block's, so that it can always finish.
  static std::size_t SharedLimit() { return kInFlightBytes - Region::Size(); }
  // The memory a block that asks for `n` bytes of `r` may bring the pool to: all
  // of it for the oldest block in a worker's hands, the rest less the reserve.
  // Caller holds mu_.
  std::size_t LimitFor(std::size_t index) const {
    return !working_.empty() && *working_.begin() == index ? kInFlightBytes : SharedLimit();
  }
  // Bytes `r` still needs charged to hold `n` bytes. Caller holds mu_.
  static std::size_t Need(const Region& r, std::size_t n) {
    const std::size_t pages = Region::Pages(n);
    return pages > r.charged() ? pages - r.charged() : 0;
  }
  // True when `extra` more bytes fit under `limit` once the free buffers are given
  // back to the system. Caller holds mu_.
  bool Fits(std::size_t extra, std::size_t limit) const {
    return charged_ - free_charged_ + extra <= limit;
  }
  // Charges `r` (not a free buffer) for its first `n` bytes, giving pages of the
  // free buffers that were unused longest back to the system as far as needed to
  // stay under `limit`; the caller checked Fits. Caller holds mu_.
  void ChargeLocked(Region& r, std::size_t n, std::size_t limit) {
    const std::size_t need = Need(r, n);
    for (std::size_t i = 0; charged_ + need > limit && i < free_.size(); ++i) {
      Region& f = *free_[i];
      const std::size_t cut = std::min(f.charged(), Region::Pages(charged_ + need - limit));
      charged_ -= cut;
      free_charged_ -= cut;
      f.TrimTo(f.charged() - cut);
    }
    charged_ += need;
    r.Charge(n);
  }
  // A buffer for a new use: the free one with the most pages in memory, or a new
  // one. Caller holds mu_.
  Result<Region*> TakeLocked() {
    if (!free_.empty()) {
      auto best = free_.begin();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if ((*it)->charged() > (*best)->charged()) best = it;
      }
      Region* r = *best;
      free_.erase(best);
      free_charged_ -= r->charged();
      return r;
    }
    KV_ASSIGN_OR_RETURN(std::unique_ptr<Region> made, Region::Make());
    regions_.push_back(std::move(made));
    return regions_.back().get();
  }
  // Gives a buffer back to the pool; its pages stay charged until the pool needs
  // them. Caller holds mu_.
  void GiveLocked(Region*& r) {
    if (r == nullptr) return;
    free_.push_back(r);
    free_charged_ += r->charged();
    r = nullptr;
  }
  void Give(Region*& r) {
    if (r == nullptr) return;
    {
      std::lock_guard lock(mu_);
      GiveLocked(r);
    }
    space_.notify_all();
  }
  // Charges `r` for its first `n` bytes for the working block `index`, waiting for
  // the memory; false when the pipeline stops first.
  bool Grow(std::size_t index, Region& r, std::size_t n) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return stopping_ || Fits(Need(r, n), LimitFor(index)); });
    if (stopping_) return false;
    ChargeLocked(r, n, LimitFor(index));
    return true;
  }
  // Learns what blocks need beyond their read (a sealed object, the content of the
  // existing object they check, or nothing), so that reads leave room for it.
  // Caller holds mu_.
  void LearnLocked(std::size_t bytes) { expected_ = (expected_ * 7 + bytes) / 8; }
  // A read leaves room for what the blocks need after it, so that blocks already
  // read seldom wait for memory while they hold their read. Caller holds mu_.
  bool ReadFits() const { return Fits(kPartitionBlockSize + expected_, SharedLimit()); }

  // Marks the block in `slot` done for the caller.
  void Done(std::size_t slot) {
    {
      std::lock_guard lock(mu_);
      ready_[slot] = true;
    }
    ready_cv_.notify_all();
  }

  // Claims the next block in order, takes it a buffer and reads it; its position,
  // or nothing once there is no block left to read (all claimed, a read failed, or
  // a stop).
  std::optional<std::size_t> ReadNext() {
    std::size_t i;
    {
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] {
        return stopping_ || read_failed_ || next_read_ >= plan_.blocks.size() ||
               (next_read_ < released_ + ring_.size() && ReadFits());
      });
      if (stopping_ || read_failed_ || next_read_ >= plan_.blocks.size()) return std::nullopt;
      i = next_read_++;
      Block& b = ring_[i % ring_.size()];
      b.Reset(i, plan_.blocks[i]);
      working_.insert(i);
      if (Result<Region*> r = TakeLocked()) {
        b.read = *r;
        ChargeLocked(*b.read, static_cast<std::size_t>(b.length), SharedLimit());
      } else {
        b.fate = Fate::kReadFailed;
        b.error = r.error();
      }
    }
    Block& b = ring_[i % ring_.size()];
    if (b.read) ReadBlock(source_, b, b.read->room());
    const bool failed = b.fate == Fate::kReadFailed;
    {
      std::lock_guard lock(mu_);
      if (failed) {
        working_.erase(i);
        ready_[i % ring_.size()] = true;
        read_failed_ = true;
        failed_read_ = std::min(failed_read_, i);
      } else {
        read_ok_[i % ring_.size()] = true;
        while (read_through_ < next_read_ && read_ok_[read_through_ % ring_.size()]) {
          read_ok_[read_through_ % ring_.size()] = false;
          ++read_through_;
        }
      }
    }
    publish_.notify_all();
    if (failed) {
      ready_cv_.notify_all();
      space_.notify_all();
      return std::nullopt;
    }
    return i % ring_.size();
  }

  // The block's work up to its sealed object; true when the object is to be
  // published, false when the block is done (its fate set).
  bool Prepare(Block& b, objectstore::StreamCheckState& stream) {
    const std::span<std::uint8_t> block = b.bytes();
    if (plan_.allocated) zeroUnallocated(block, b.start, *plan_.allocated);
    if (isAllZero(block)) {
      Give(b.read);
      b.fate = Fate::kHole;
      return false;
    }
    if (Stopping()) {
      Give(b.read);
      b.fate = Fate::kStopped;
      b.stage = Stage::kHashing;
      return false;
    }
    auto started = Stopwatch::now();
    b.id = store_.ID(block);
    AddSince(b.hashing, started);
    if (!claims_.Claim(b.id)) {
      b.fate = Fate::kShared;  // keeps its bytes: the caller may store them after all
      return false;
    }
    b.claimed = true;
    started = Stopwatch::now();
    // An object that exists is checked in one pass of small pieces (the worker's
    // stream state), so the file itself needs no buffer of the pool; a compressed
    // object's content is decoded into a buffer of the pool, so that the check's
    // memory is bounded with the rest (raw content is checked where it lies).
    // Only a file that fails the one pass (being written, corrupt, or not what its
    // size says) is read whole, in buffers the check makes of its own.
    objectstore::CheckBuffers check;
    check.stream = &stream;
    Region* content = nullptr;
    struct stat st;
    if (::stat(store_.PathOf(b.id).c_str(), &st) == 0) {
      const bool raw =
          static_cast<std::uint64_t>(st.st_size) >= block.size() + objectstore::kEncryptedOverhead;
      Result<Region*> taken = [&]() -> Result<Region*> {
        std::lock_guard lock(mu_);
        LearnLocked(raw ? 0 : block.size());
        if (raw) return nullptr;
        return TakeLocked();
      }();
      if (taken && *taken != nullptr) {
        content = *taken;
        if (Grow(b.index, *content, block.size())) {
          check.content_room = content->room().first(block.size());
        }
      }
    }
    auto exists = store_.ReuseExistingForWrite(b.id, block.size(), &check);
    AddSince(b.checking, started);
    Give(content);
    if (!exists || *exists) {
      Give(b.read);
      if (exists) {
        b.fate = Fate::kExisted;
      } else {
        b.fate = Fate::kFailed;
        b.stage = Stage::kHashing;
        b.error = exists.error();
      }
      claims_.Settle(b.id, b.fate);
      return false;
    }
    auto stop_at_compressing = [&] {
      Give(b.sealed);
      Give(b.read);
      b.fate = Fate::kStopped;
      b.stage = Stage::kCompressing;
      claims_.Settle(b.id, b.fate);
      return false;
    };
    if (Stopping()) return stop_at_compressing();
    auto fail_at_compressing = [&](Error err) {
      Give(b.sealed);
      Give(b.read);
      b.fate = Fate::kFailed;
      b.stage = Stage::kCompressing;
      b.error = std::move(err);
      claims_.Settle(b.id, b.fate);
      return false;
    };
    Result<Region*> sealed = [&] {
      std::lock_guard lock(mu_);
      LearnLocked(Region::Size());
      return TakeLocked();
    }();
    if (!sealed) return fail_at_compressing(sealed.error());
    b.sealed = *sealed;
    if (!Grow(b.index, *b.sealed, Region::Size())) return stop_at_compressing();
    started = Stopwatch::now();
    auto header = store_.EncodeInto(block, b.id, b.sealed->room(), b.sealed_length);
    AddSince(b.compressing, started);
    Give(b.read);
    if (!header) return fail_at_compressing(header.error());
    b.header = *header;
    return true;
  }

  void Work() {
    objectstore::StreamCheckState stream;  // this worker's one-pass existence checks
    for (;;) {
      const std::optional<std::size_t> read = ReadNext();
      if (!read) return;
      const std::size_t slot = *read;
      const bool to_publish = Prepare(ring_[slot], stream);
      {
        // The block needs no more memory: the next one is the oldest now.
        std::lock_guard lock(mu_);
        working_.erase(ring_[slot].index);
      }
      space_.notify_all();
      if (!to_publish) {
        Done(slot);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        sealed_.push_back(slot);
      }
      publish_.notify_one();
    }
  }

  // Writes and flushes the sealed objects; the block is done once its object is
  // durable (or its publication failed).
  void Publish() {
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock lock(mu_);
        publish_.wait(lock, [&] { return stopping_ || !sealed_.empty(); });
        if (stopping_) return;  // unpublished objects are dropped; the caller stops too
        slot = sealed_.front();
        sealed_.pop_front();
      }
      Block& b = ring_[slot];
      // An object is published only once every block before it was read: a read
      // failure ends the image with nothing of the blocks after it, as when one
      // thread reads them all in order.
      bool after_failure = false;
      {
        std::unique_lock lock(mu_);
        publish_.wait(
            lock, [&] { return stopping_ || read_through_ > b.index || failed_read_ < b.index; });
        after_failure = failed_read_ < b.index;
      }
      if (after_failure || Stopping()) {
        b.fate = Fate::kStopped;
        b.stage = Stage::kWriting;
      } else {
        const auto started = Stopwatch::now();
        // The buffer goes back to the pool as soon as the object is written, while
        // its flush still waits for the disk.
        auto published = store_.PublishEncoded(ByteView(b.sealed->room().data(), b.sealed_length),
                                               b.header, [this, &b] { Give(b.sealed); });
        AddSince(b.writing, started);
        if (published) {
          b.id = *published;
          b.fate = Fate::kPublished;
        } else {
          b.fate = Fate::kFailed;
          b.stage = Stage::kWriting;
          b.error = published.error();
        }
      }
      Give(b.sealed);
      claims_.Settle(b.header.ID, b.fate);
      Done(slot);
    }
  }

  const objectstore::Store& store_;
  ReaderAt& source_;
  const BlockPlan& plan_;
  const std::stop_token stop_;
  Claims claims_;
  std::vector<Block> ring_;

  std::mutex mu_;
  std::condition_variable space_;       // workers wait for a position or a buffer
  std::condition_variable publish_;     // publishers wait for a sealed object
  std::condition_variable ready_cv_;    // the caller waits for its next block
  std::vector<bool> ready_;             // Guarded by mu_.
  std::deque<std::size_t> sealed_;      // Guarded by mu_: sealed objects not yet published.
  std::size_t next_read_ = 0;           // Guarded by mu_: the next block to claim for reading.
  std::size_t read_through_ = 0;        // Guarded by mu_: the blocks before it were all read.
  std::size_t failed_read_ = SIZE_MAX;  // Guarded by mu_: the first block whose read failed.
  std::vector<bool> read_ok_;           // Guarded by mu_: read, by position, beyond read_through_.
  std::size_t released_ = 0;            // Guarded by mu_: blocks handed back by the caller.
  std::vector<std::unique_ptr<Region>> regions_;  // Guarded by mu_: every buffer made.
  std::deque<Region*> free_;       // Guarded by mu_: unused buffers, the oldest first.
  std::size_t charged_ = 0;        // Guarded by mu_: the pages of all the buffers.
  std::size_t free_charged_ = 0;   // Guarded by mu_: the pages of the unused ones.
  std::set<std::size_t> working_;  // Guarded by mu_: blocks that may still ask memory.
  // Guarded by mu_: what a block needs after its read, learnt from the last ones.
  std::size_t expected_ = kPartitionBlockSize / 2;
  bool read_failed_ = false;  // Guarded by mu_.
  bool stopping_ = false;     // Guarded by mu_.
  std::atomic<bool> stopping_flag_{false};
  std::vector<std::thread> threads_;  // the workers, then the publishers
};

// The blocks of the plan one after another on the caller's thread, with each
// report made right before its stage.
Result<std::vector<ChunkRef>> CollectInline(const objectstore::Store& store, ReaderAt& source,
                                            const BlockPlan& plan, Collector& collector) {
  auto gate = [&collector](Stage stage) { return static_cast<bool>(collector.Report(stage)); };
  auto keep = [](Block&) {};  // the one buffer serves every block
  Block b;
  for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
    KV_TRY(collector.BeforeRead());
    b.Reset(i, plan.blocks[i]);
    if (b.buffer.size() < kPartitionBlockSize) b.buffer.resize(kPartitionBlockSize);
    ReadBlock(source, b, b.buffer);
    collector.Begin(b);
    if (b.fate != Fate::kReadFailed) WorkBlock(store, plan.allocated, b, gate, keep, nullptr);
    KV_TRY(collector.Finish(b));
  }
  return collector.TakeChunks();
}

// The blocks of the plan through a Pipeline of `workers` threads.
Result<std::vector<ChunkRef>> CollectPooled(const objectstore::Store& store, ReaderAt& source,
                                            const BlockPlan& plan, std::size_t workers,
                                            const std::stop_token& stop, Collector& collector) {
  Pipeline pipeline(store, source, plan, workers, stop);
  std::stop_callback on_stop(stop, [&pipeline] { pipeline.RequestStop(); });
  auto shared = [&pipeline](const objectstore::ObjectID& id) { return pipeline.SharedOutcome(id); };
  auto redo = [&](Block& b) {
    auto gate = [&collector](Stage stage) { return static_cast<bool>(collector.Report(stage)); };
    auto keep = [](Block&) {};  // Release gives the buffer back
    StoreBlock(store, b, gate, keep);
  };
  for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
    KV_TRY(collector.BeforeRead());
    Block* b = pipeline.Take(i);
    if (!b) return Error(contextCancelled);
    collector.Begin(*b);
    KV_TRY(collector.TakePooled(*b, shared, redo));
    if (b->claimed) pipeline.Forget(b->id);
    pipeline.Release(i);
  }
  return collector.TakeChunks();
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
  KV_ASSIGN_OR_RETURN(BlockPlan plan, run.PlanBlocks());

  std::uint64_t sum = 0;
  for (const Range& b : plan.blocks) sum += b.Length;
  Collector collector(run, size, sum);
  // One core is left to the caller, which takes the blocks back, and the publishers.
  const std::size_t workers =
      options.Workers != 0 ? options.Workers : std::max<std::size_t>(MachineWorkers() - 1, 1);
  Result<std::vector<ChunkRef>> collected =
      workers <= 1 || plan.blocks.size() <= 1
          ? CollectInline(store, source, plan, collector)
          : CollectPooled(store, source, plan, workers, options.Stop, collector);
  if (!collected) return collected.error();
  std::vector<ChunkRef> chunks = std::move(*collected);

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
