#pragma once

// Random-access reading of a partition image: the catalog row's chunk list over
// the object store, with holes reading as zeros and decoded objects cached.

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/reader_at.h"
#include "internal/objectstore/store.h"
#include "internal/objectstore/stream_check.h"
#include "internal/repository/catalog_rows.h"
#include "internal/sqlitecrypto/database.h"

namespace kv::repository {

// The failure kinds of partition images. Texts with details ("...: %s", "got %d,
// want %d") or a cause carry these sentinels so that Is() finds them.
inline constexpr Sentinel ErrNotPartitionImage{"entry is not a partition image"};
inline constexpr Sentinel ErrPartitionImageSizeNegative{"partition image size is negative"};
inline constexpr Sentinel ErrPartitionChunkLogicalSize{
    "partition chunk logical size must be positive"};
inline constexpr Sentinel ErrPartitionChunkOffsetTooLarge{"partition chunk offset is too large"};
inline constexpr Sentinel ErrPartitionChunksOverlap{"partition chunks overlap or are out of order"};
inline constexpr Sentinel ErrPartitionChunkExceedsImage{"partition chunk exceeds image size"};
inline constexpr Sentinel ErrInvalidPartitionChunkObjectID{"invalid partition chunk object ID"};
inline constexpr Sentinel ErrInvalidPartitionObjectID{"invalid partition object ID"};
inline constexpr Sentinel ErrInvalidLazyPartitionChunk{"invalid lazy partition chunk"};
inline constexpr Sentinel ErrPartitionObjectIDMismatch{"partition object ID mismatch"};
inline constexpr Sentinel ErrPartitionChunkSizeMismatch{"partition chunk size mismatch"};
// A lazy read that needs chunk rows after Flush closed the catalog.
inline constexpr Sentinel ErrPartitionCatalogClosed{"partition image catalog is closed"};

// A lazy reader loads chunk rows for 64 MiB of image at a time, looking back
// 4 MiB (the largest chunk) so that a chunk crossing into the page is found.
inline constexpr std::int64_t kPartitionPageSize = 64 * 1024 * 1024;
inline constexpr std::int64_t kPartitionLookBack = 4 * 1024 * 1024;
inline constexpr std::int64_t kPartitionLazyChunkMax = 4 * 1024 * 1024;
// Decoded objects kept by one reader, least recently used out first.
inline constexpr std::int64_t kPartitionCacheLimit = 512LL * 1024 * 1024;
// Chunks decoded ahead of a sequential read, and the threads that decode them: the
// decoded chunks go into the cache, so memory stays within its bound.
inline constexpr std::size_t kPartitionReadAhead = 8;
inline constexpr std::size_t kPartitionReadAheadThreads = 6;
// Buffers of decoded objects kept for the next decodes at most.
inline constexpr std::size_t kPartitionSpareBuffers = 2;
// Objects a verifying reader remembers as checked at most (those past it are
// checked in full each time).
inline constexpr std::size_t kPartitionCheckedMax = std::size_t{1} << 16;
// Chunks that Prefetch keeps decoded ahead or on their way at most.
inline constexpr std::size_t kPartitionPrefetchChunks = 8;
// Chunks that ReadRanges keeps decoded ahead or on their way at most: its pieces
// are in memory already, besides the chunks.
inline constexpr std::size_t kPartitionRangesAhead = 4;

// One piece of a partition image to read: `out.size()` bytes from `offset`.
struct PartitionRange {
  std::int64_t offset = 0;
  std::span<std::uint8_t> out;
};

// A snapshot of a reader's counters, each read atomically but not all at one
// instant.
struct PartitionReadStats {
  std::uint64_t ReadCalls = 0;           // ReadAt calls with an offset inside the image
  std::uint64_t CacheHits = 0;           // chunk pieces copied from the cache
  std::uint64_t CacheMisses = 0;         // chunk pieces whose object was not cached at first look
  std::uint64_t ObjectsLoaded = 0;       // objects read, decoded and matched to their ID
  std::uint64_t RequestedBytes = 0;      // buffer lengths of the counted calls
  std::uint64_t ObjectBytes = 0;         // bytes of object files read
  std::uint64_t ObjectReadNanos = 0;     // time reading object files
  std::uint64_t DecodeNanos = 0;         // time decrypting and decoding
  std::uint64_t MetadataQueries = 0;     // catalog queries: 4 to open lazily, then 1 per page
  std::uint64_t MetadataRows = 0;        // chunk rows added by page loads
  std::uint64_t MetadataQueryNanos = 0;  // time of catalog work

  bool operator==(const PartitionReadStats&) const = default;
};

// Keys "read_calls", "chunk_cache_hits", "chunk_cache_misses", "objects_loaded",
// "requested_bytes", "object_bytes", "object_read_nanos", "decode_nanos",
// "metadata_queries", "metadata_rows", "metadata_query_nanos", in that order.
OrderedJson ToJson(const PartitionReadStats& stats);

// Checks that `entry` is a usable image row: size not negative ("partition image
// size is negative"); for "partition_image" and "chunk_list" rows the chunk list
// passes validatePartitionChunks and every chunk's object ID parses ("invalid
// partition chunk object ID: invalid object id"); for "single_object" rows the
// row's object ID parses ("invalid partition object ID: ..."); any other version
// type is "entry is not a partition image: <type>".
Result<> ValidatePartitionImage(const FileEntry& entry);

// Walks the chunks in list order and returns one offset per chunk. A chunk after
// the first whose offset is 0 comes from a catalog written before offsets were
// stored (such images have no holes): its offset is the previous chunk's end.
// Fails at the first chunk whose logical size is not positive, whose offset is
// 2^63 or more, that starts before the previous chunk's end, or that reaches past
// the image size.
Result<std::vector<std::uint64_t>> validatePartitionChunks(const FileEntry& entry);

// A random-access byte source over a whole partition image. ReadAt, Stats and
// Flush may be called from any number of threads at once: `mu_` guards the cache
// and the lazy fields; objects are read and decoded outside it, so parallel reads
// decode in parallel and the first to cache an object wins.
//
// Two forms: the full reader holds the whole validated chunk list; the lazy reader
// (OpenPartitionReaderAtBrowse) keeps the catalog open and loads the chunk rows of
// 64 MiB pages as reads reach them.
class PartitionReaderAt final : public ReaderAt {
 public:
  PartitionReaderAt(const PartitionReaderAt&) = delete;
  PartitionReaderAt& operator=(const PartitionReaderAt&) = delete;
  ~PartitionReaderAt() override;

  // A negative offset is an invalid-argument error; an offset at or past the image
  // size gives 0 and ErrEOF. Otherwise fills the buffer up to the image end (holes
  // as zeros) and a short count comes with ErrEOF. Any failure gives a count of 0
  // (the buffer may have been written); the reader stays usable. Errors: chunk
  // rows that fail to load, the object's read and decode errors unchanged,
  // "partition object ID mismatch", "partition chunk size mismatch: got %d, want %d".
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override;

  PartitionReadStats Stats() const;

  // Closes a lazy reader's catalog, once; later calls do nothing. Reads inside
  // loaded pages keep working, reads that need another page fail with
  // ErrPartitionCatalogClosed. A full reader has nothing to close.
  void Flush();

  // The image size in bytes.
  std::int64_t size() const { return file_.Size; }

  // Sets the bound of the decoded-object cache (kPartitionCacheLimit unless set);
  // call before the first read.
  void set_cache_limit(std::int64_t bytes) { cache_limit_ = bytes; }

  // Reads the ranges (offset, length; clipped to the image) with ReadRanges, each
  // chunk they touch decoded once, and keeps their bytes: a later ReadAt that lies
  // wholly inside one of them is answered from that copy, without its chunks, until
  // Unpin. For a caller that knows which scattered pieces it will read soon. Ranges
  // starting where a kept one starts are left out. Best effort: a failed read keeps
  // nothing (the reads that need the bytes meet the failure).
  void Pin(std::span<const std::pair<std::int64_t, std::int64_t>> ranges);
  // Drops the kept range that starts at `offset`, if any.
  void Unpin(std::int64_t offset);
  // Bytes of the kept ranges.
  std::int64_t pinned_bytes() const;

  // Empties the decoded-object cache (chunks on their way still enter it), for a
  // caller done with what it read so far.
  void DropCache();

  // Sets how many chunks past a sequential read are decoded ahead on background
  // threads (kPartitionReadAhead unless set; 0 reads nothing ahead; Prefetch
  // works either way). May change while reads run.
  void set_read_ahead(std::size_t chunks) {
    std::lock_guard lock(mu_);
    read_ahead_ = chunks;
  }

  // Decodes the chunks of the range [offset, offset+length) ahead on the
  // background threads, in order: those neither cached nor on their way, while
  // fewer than kPartitionPrefetchChunks are on their way (the rest is left for a
  // later call). For a reader of a file system that
  // knows where a file's next bytes lie; like the chunks read ahead of a
  // sequential run, they leave the cache once a read reaches their end. Best
  // effort: failures are met by the read that needs the chunk.
  void Prefetch(std::int64_t offset, std::int64_t length);

  // Fills every range of `ranges` (given in any order) with the image's bytes,
  // holes as zeros, visiting the chunks they touch in offset order and each of
  // them once: chunks not cached are decoded ahead on the background threads
  // (kPartitionRangesAhead at a time) and leave memory again once their ranges
  // are filled. For many small pieces scattered over the image, such as the files
  // of a folder: what stays in memory is the pieces, not their chunks. Errors: an
  // invalid-argument error for a range outside the image; otherwise ReadAt's.
  Result<> ReadRanges(std::span<const PartitionRange> ranges);

  // The chunks that the range [offset, offset+length) may touch, sorted by
  // offset: the whole list of a full reader; for a lazy reader, every chunk row
  // loaded so far after the pages of the range were loaded (under `mu_`). A
  // failing page stays unloaded and fails the call ("invalid lazy partition chunk",
  // "invalid object id", SQLite's errors). The snapshot never changes afterwards.
  Result<std::shared_ptr<const std::vector<ChunkRef>>> chunksForRange(std::int64_t offset,
                                                                      std::int64_t length);

  // Reads, decodes (with keyed-ID recomputation when verifying) and checks the
  // object with ID `object_id`; does not touch the cache. A verifying reader
  // recomputes an object's keyed ID the first time it loads it; a later load of the
  // same object passes every other check (authentication, the payload's CRC-32C,
  // the content's XXH64 against its authenticated header) and must show the content
  // hash of the first, else it is checked in full again.
  Result<Bytes> loadChunk(const std::string& object_id);

 private:
  friend Result<std::unique_ptr<PartitionReaderAt>> newPartitionReaderWithStore(
      const std::string& root, ByteView key, bool verify, const FileEntry& entry);
  friend Result<std::unique_ptr<PartitionReaderAt>> newLazyPartitionReader(
      const std::string& root, ByteView key, FileEntry entry, sqlitecrypto::Database db,
      std::uint64_t open_nanos);

  PartitionReaderAt(objectstore::Store store, FileEntry file, bool full_verify);

  struct CacheEntry {
    Bytes bytes;
    std::list<std::string>::iterator order;
  };

  // Loads chunk rows of page `page` into file_.Chunks. Holds mu_.
  Result<> loadPage(std::int64_t page);
  // The cached object `id`, now the most recently used, or null. Holds mu_.
  const Bytes* cached(const std::string& id);
  // Caches `bytes` as object `id` unless it is cached already, making room by
  // dropping the least recently used; the cached bytes. Holds mu_.
  const Bytes& insertCached(const std::string& id, Bytes bytes);
  // Drops object `id` from the cache. Holds mu_.
  void dropCached(const std::string& id);

  // A chunk being decoded ahead: a read that needs it waits for it.
  struct Ahead {
    bool done = false;
    std::optional<Result<Bytes>> result;
  };
  // Queues the chunks after `next` in `list` (up to read_ahead_ of them, those
  // neither cached nor on their way) for decoding ahead, starting the threads on
  // first use. Holds mu_.
  void queueAhead(const std::vector<ChunkRef>& list, std::vector<ChunkRef>::const_iterator next);
  // How many chunks Prefetch and ReadRanges keep decoded ahead: at most
  // kPartitionPrefetchChunks, and no more than half the cache holds.
  std::size_t prefetchDepth() const;
  // Queues object `id` for decoding ahead. Holds mu_.
  void enqueueAhead(const std::string& id);
  // Starts the threads that decode ahead unless they run, and wakes them. Holds mu_.
  void wakeAhead();
  // A thread that decodes queued chunks into the cache.
  void aheadLoop();

  // When verifying, the XXH64 of object `id`'s content if it passed every check
  // before (a load then need not recompute its keyed ID). Takes spare_mu_.
  std::optional<std::uint64_t> checkedBefore(const std::string& id);
  // Object `id`, whose content has XXH64 `xxhash`, passed every check. Takes spare_mu_.
  void noteChecked(const std::string& id, std::uint64_t xxhash);
  // A buffer that held a decoded object, to decode into again (its pages are
  // mapped already), or an empty one. Takes spare_mu_.
  Bytes takeBuffer();
  // Keeps `bytes` for takeBuffer while fewer than kPartitionSpareBuffers wait;
  // frees it otherwise. Takes spare_mu_.
  void giveBuffer(Bytes bytes);
  // The state of a one-pass decode, used by one load at a time. Takes spare_mu_.
  std::unique_ptr<objectstore::StreamCheckState> takeState();
  void giveState(std::unique_ptr<objectstore::StreamCheckState> state);

  objectstore::Store store_;
  FileEntry file_;
  const bool full_verify_;
  std::int64_t cache_limit_ = kPartitionCacheLimit;

  mutable std::mutex mu_;
  // Decoding ahead: where the last read ended (a read that starts there continues
  // a sequential run), the chunks on their way and the queue of the threads.
  std::size_t read_ahead_ = kPartitionReadAhead;
  std::int64_t last_end_ = -1;  // guarded by mu_
  // Chunks entered by the current sequential run: the run reads ahead as many
  // chunks as it has read (up to read_ahead_), so a short run costs little.
  std::size_t run_chunks_ = 0;                                     // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Ahead>> ahead_;  // guarded by mu_
  std::deque<std::string> ahead_queue_;                            // guarded by mu_
  // Chunks that came into the cache by decoding ahead and were not read yet: a
  // sequential run that reads one to its end drops it from the cache again, so
  // that streaming a large file through the reader does not fill the cache.
  std::unordered_set<std::string> streamed_;           // guarded by mu_
  bool ahead_stop_ = false;                            // guarded by mu_
  std::condition_variable ahead_cv_;                   // the threads wait for work
  std::condition_variable ahead_done_;                 // reads wait for a chunk on its way
  std::vector<std::thread> ahead_threads_;             // guarded by mu_ until destruction
  std::unordered_map<std::string, CacheEntry> cache_;  // guarded by mu_
  std::list<std::string> cache_order_;                 // guarded by mu_; least recent first
  std::int64_t cache_bytes_ = 0;                       // guarded by mu_
  // The chunks sorted by offset; replaced (never changed) when a page loads.
  std::shared_ptr<const std::vector<ChunkRef>> sorted_;  // guarded by mu_ in a lazy reader

  // Kept ranges (Pin): start offset to bytes.
  std::map<std::int64_t, Bytes> pins_;  // guarded by mu_
  std::int64_t pinned_bytes_ = 0;       // guarded by mu_

  std::mutex spare_mu_;  // guards the three below
  std::vector<Bytes> spare_;
  std::vector<std::unique_ptr<objectstore::StreamCheckState>> states_;
  // Objects whose keyed ID was recomputed, with the XXH64 of their content.
  std::unordered_map<std::string, std::uint64_t> checked_;

  struct Counters {
    std::atomic<std::uint64_t> readCalls{0}, cacheHits{0}, cacheMisses{0}, objectsLoaded{0},
        requestedBytes{0}, objectBytes{0}, objectReadNanos{0}, decodeNanos{0}, metadataQueries{0},
        metadataRows{0}, metadataQueryNanos{0};
  } stats_;

  bool lazy_ = false;
  sqlitecrypto::Database lazy_db_;  // guarded by mu_
  std::string lazy_path_;
  std::set<std::int64_t> lazy_pages_;           // guarded by mu_
  std::unordered_set<std::int64_t> lazy_rows_;  // guarded by mu_
  std::once_flag close_once_;
};

// A full reader over `entry` (validated with ValidatePartitionImage, legacy
// offsets derived; a "single_object" row reads as its one object) that recomputes the keyed ID of
// every object it loads (objectstore::ErrKeyedIDMismatch for an object whose content is not its
// ID).
Result<std::unique_ptr<PartitionReaderAt>> NewPartitionReaderAtWithKey(const std::string& root,
                                                                       ByteView object_key,
                                                                       const FileEntry& entry);

// As NewPartitionReaderAtWithKey, without keyed-ID recomputation (for browsing).
Result<std::unique_ptr<PartitionReaderAt>> NewPartitionReaderAtBrowseWithKey(
    const std::string& root, ByteView object_key, const FileEntry& entry);

// The full reader behind both: `verify` selects keyed-ID recomputation.
Result<std::unique_ptr<PartitionReaderAt>> newPartitionReaderWithStore(const std::string& root,
                                                                       ByteView key, bool verify,
                                                                       const FileEntry& entry);

// A lazy reader over the catalog `db` for the image row `entry` (without chunks);
// `open_nanos` is the time its opening took.
Result<std::unique_ptr<PartitionReaderAt>> newLazyPartitionReader(const std::string& root,
                                                                  ByteView key, FileEntry entry,
                                                                  sqlitecrypto::Database db,
                                                                  std::uint64_t open_nanos);

}  // namespace kv::repository
