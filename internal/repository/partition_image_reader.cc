/*
 * Turns byte ranges of a partition image into reads of the stored objects behind it, with zeros
 * where no chunk lies. A reader holds either a full, validated chunk list or an open catalog whose
 * chunk rows it fetches page by page. A read finds its chunks by binary search, then takes each
 * from the cache, waits for its background decode or decodes it itself. mu_ guards the cache, pins
 * and read-ahead queue and is released while decoding; spare_mu_ guards recycled buffers and noted
 * hashes and is the inner lock of the two.
 */
#include "internal/repository/partition_image_reader.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/base/scope_exit.h"
#include "internal/base/workers.h"
#include "internal/objectstore/header.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/stream_check.h"
#include "internal/repository/catalog_integrity.h"
#include "internal/repository/catalog_scan.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/reader.h"
#include "internal/repository/tree.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {
namespace {

using sqlitecrypto::Statement;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t NanosSince(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count());
}

// Offsets below 2^63 fit the signed 64-bit positions that ReadAt and the page arithmetic use.
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 63;

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Chunk list sorted by offset (stable, so equal offsets keep their list order).
std::shared_ptr<const std::vector<ChunkRef>> SortedCopy(const std::vector<ChunkRef>& chunks) {
  auto out = std::make_shared<std::vector<ChunkRef>>(chunks);
  std::stable_sort(out->begin(), out->end(),
                   [](const ChunkRef& a, const ChunkRef& b) { return a.Offset < b.Offset; });
  return out;
}

// Decoded chunks and the buffers of their decoding are megabytes each and come
// and go by the hundred while files are read; allocated from the heap (as the
// allocator does once it raised its mapping threshold after the first such free)
// the small allocations between them pin the freed space and the process grows far
// past what it holds. A fixed threshold keeps them mapped on their own, so that
// each free gives its memory back.
void KeepLargeBuffersMapped() {
  static std::once_flag once;
  // The setting holds for the whole process, so one call is enough. Giving a value also switches
  // off the allocator's own raising of the threshold.
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 512 * 1024); });
}

Error SizeMismatch(std::size_t got, std::int64_t want) {
  return Error(ErrPartitionChunkSizeMismatch, std::string(ErrPartitionChunkSizeMismatch.text) +
                                                  ": got " + std::to_string(got) + ", want " +
                                                  std::to_string(want));
}

}  // namespace

OrderedJson ToJson(const PartitionReadStats& s) {
  OrderedJson j = OrderedJson::object();
  j["read_calls"] = s.ReadCalls;
  j["chunk_cache_hits"] = s.CacheHits;
  j["chunk_cache_misses"] = s.CacheMisses;
  j["objects_loaded"] = s.ObjectsLoaded;
  j["requested_bytes"] = s.RequestedBytes;
  j["object_bytes"] = s.ObjectBytes;
  j["object_read_nanos"] = s.ObjectReadNanos;
  j["decode_nanos"] = s.DecodeNanos;
  j["metadata_queries"] = s.MetadataQueries;
  j["metadata_rows"] = s.MetadataRows;
  j["metadata_query_nanos"] = s.MetadataQueryNanos;
  return j;
}

// Returns the start of each chunk in list order; gaps are allowed, overlaps are not. With Size
// 12288, chunks given as (offset 0, length 4096), (0, 4096) and (8192, 4096) come out at 0, 4096
// and 8192.
Result<std::vector<std::uint64_t>> validatePartitionChunks(const FileEntry& entry) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(entry.Chunks.size());
  // A negative size is refused by ValidatePartitionImage; treat it as empty here.
  const std::uint64_t size = entry.Size < 0 ? 0 : static_cast<std::uint64_t>(entry.Size);
  std::uint64_t prev_end = 0;
  for (std::size_t i = 0; i < entry.Chunks.size(); ++i) {
    const ChunkRef& c = entry.Chunks[i];
    if (c.LogicalSize <= 0) return Error(ErrPartitionChunkLogicalSize);
    std::uint64_t offset = c.Offset;
    if (offset >= kOffsetLimit) return Error(ErrPartitionChunkOffsetTooLarge);
    // Zero on a later chunk stands for a row without a recorded offset: the chunk follows straight
    // after the one before it.
    if (offset == 0 && i > 0) offset = prev_end;
    if (offset < prev_end) return Error(ErrPartitionChunksOverlap);
    const auto length = static_cast<std::uint64_t>(c.LogicalSize);
    // The offset is tested first so that size - offset cannot wrap.
    if (offset > size || length > size - offset) return Error(ErrPartitionChunkExceedsImage);
    offsets.push_back(offset);
    prev_end = offset + length;
  }
  return offsets;
}

// Layout and object IDs are checked before any object is opened, so a bad row fails when the
// reader is built and not in the middle of a read. The parse error is kept as the cause.
Result<> ValidatePartitionImage(const FileEntry& entry) {
  if (entry.Size < 0) return Error(ErrPartitionImageSizeNegative);
  if (entry.VersionType == kVersionPartitionImage || entry.VersionType == kVersionChunkList) {
    KV_TRY(validatePartitionChunks(entry));
    for (const ChunkRef& c : entry.Chunks) {
      auto id = objectstore::ParseID(c.ObjectID);
      if (!id) {
        return Error(
            ErrInvalidPartitionChunkObjectID,
            std::string(ErrInvalidPartitionChunkObjectID.text) + ": " + id.error().message(),
            id.error());
      }
    }
    return {};
  }
  if (entry.VersionType == kVersionSingleObject) {
    auto id = objectstore::ParseID(entry.ObjectID);
    if (!id) {
      return Error(ErrInvalidPartitionObjectID,
                   std::string(ErrInvalidPartitionObjectID.text) + ": " + id.error().message(),
                   id.error());
    }
    return {};
  }
  return Error(ErrNotPartitionImage,
               std::string(ErrNotPartitionImage.text) + ": " + entry.VersionType);
}

PartitionReaderAt::PartitionReaderAt(objectstore::Store store, FileEntry file, bool full_verify)
    : store_(std::move(store)), file_(std::move(file)), full_verify_(full_verify) {}

// The threads are moved out so that they can be joined without mu_, which they need to see the
// stop flag and leave. Joining comes before Flush, so no background decode is running when the
// catalog closes.
PartitionReaderAt::~PartitionReaderAt() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    ahead_stop_ = true;
    threads = std::move(ahead_threads_);
  }
  ahead_cv_.notify_all();
  for (std::thread& t : threads) t.join();
  Flush();
}

Result<std::unique_ptr<PartitionReaderAt>> newPartitionReaderWithStore(const std::string& root,
                                                                       ByteView key, bool verify,
                                                                       const FileEntry& entry) {
  KV_TRY(ValidatePartitionImage(entry));
  // The offsets are worked out again here and written into the copy; otherwise chunks without a
  // recorded offset would all lie at 0.
  KV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> offsets, validatePartitionChunks(entry));
  FileEntry copy = entry;
  for (std::size_t i = 0; i < copy.Chunks.size(); ++i) copy.Chunks[i].Offset = offsets[i];
  // A single-object row holds the whole content in its one object: read it as
  // one chunk rather than as zeros.
  if (copy.VersionType == kVersionSingleObject && copy.Size > 0) {
    copy.Chunks = {ChunkRef{0, copy.ObjectID, copy.Size, 0}};
  }
  objectstore::Store store{root, Bytes(key.begin(), key.end())};
  std::unique_ptr<PartitionReaderAt> r(
      new PartitionReaderAt(std::move(store), std::move(copy), verify));
  // Offsets are strictly increasing after validation: the list is already sorted.
  r->sorted_ = std::make_shared<const std::vector<ChunkRef>>(r->file_.Chunks);
  return r;
}

// Verifies in full: the first load of an object is checked throughout, later ones against the hash
// noted then (see loadChunk).
Result<std::unique_ptr<PartitionReaderAt>> NewPartitionReaderAtWithKey(const std::string& root,
                                                                       ByteView object_key,
                                                                       const FileEntry& entry) {
  return newPartitionReaderWithStore(root, object_key, true, entry);
}

Result<std::unique_ptr<PartitionReaderAt>> NewPartitionReaderAtBrowseWithKey(
    const std::string& root, ByteView object_key, const FileEntry& entry) {
  return newPartitionReaderWithStore(root, object_key, false, entry);
}

// Takes over the open catalog and starts with an empty chunk list, which chunksForRange fills. The
// caller must have made sure that the chunk rows have real byte offsets, because pages are
// selected by that column.
Result<std::unique_ptr<PartitionReaderAt>> newLazyPartitionReader(const std::string& root,
                                                                  ByteView key, FileEntry entry,
                                                                  sqlitecrypto::Database db,
                                                                  std::uint64_t open_nanos) {
  entry.Chunks.clear();
  objectstore::Store store{root, Bytes(key.begin(), key.end())};
  std::string path = entry.Path;
  std::unique_ptr<PartitionReaderAt> r(
      new PartitionReaderAt(std::move(store), std::move(entry), false));
  r->lazy_ = true;
  r->lazy_db_ = std::move(db);
  r->lazy_path_ = std::move(path);
  r->sorted_ = std::make_shared<const std::vector<ChunkRef>>();
  r->stats_.metadataQueries += 4;
  r->stats_.metadataQueryNanos += open_nanos;
  return r;
}

// Adds the chunk rows that touch one page of the image to the list. The caller holds mu_. With a
// page size of P, page 2 covers the bytes from 2P up to, but not including, 3P.
Result<> PartitionReaderAt::loadPage(std::int64_t page) {
  const auto start = SteadyClock::now();
  ScopeExit add_time{[&] { stats_.metadataQueryNanos += NanosSince(start); }};

  if (lazy_db_.get() == nullptr) return Error(ErrPartitionCatalogClosed);
  const std::int64_t page_start = page * kPartitionPageSize;
  // A chunk that starts before the page can reach into it, so the query begins earlier by the
  // look-back, held at 0 for the first page. The size limit checked below bounds how far back such
  // a chunk can start.
  const std::int64_t lo = std::max<std::int64_t>(0, page_start - kPartitionLookBack);
  const std::int64_t hi = (page + 1) * kPartitionPageSize;
  KV_ASSIGN_OR_RETURN(Statement q, Statement::Prepare(lazy_db_.get(),
                                                      "SELECT ordinal,object_id,logical_size,"
                                                      "byte_offset FROM chunks WHERE path=? AND "
                                                      "byte_offset>=? AND byte_offset<? ORDER BY "
                                                      "byte_offset"));
  KV_TRY(q.BindText(1, lazy_path_));
  KV_TRY(q.BindInt64(2, lo));
  KV_TRY(q.BindInt64(3, hi));
  stats_.metadataQueries += 1;
  const std::int64_t size = file_.Size;
  std::vector<ChunkRef> added;
  std::vector<std::int64_t> added_ordinals;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    ChunkRef c{q.ColumnInt64(0), q.ColumnText(1), q.ColumnInt64(2), 0};
    const std::int64_t offset = q.ColumnInt64(3);
    if (c.LogicalSize < 1 || c.LogicalSize > kPartitionLazyChunkMax || offset < 0 ||
        offset > size || c.LogicalSize > size - offset) {
      return Error(ErrInvalidLazyPartitionChunk);
    }
    if (offset + c.LogicalSize <= page_start) continue;  // belongs to an earlier page
    KV_TRY(objectstore::ParseID(c.ObjectID));
    if (lazy_rows_.contains(c.Ordinal)) continue;  // crosses a page boundary
    if (std::find(added_ordinals.begin(), added_ordinals.end(), c.Ordinal) !=
        added_ordinals.end()) {
      continue;
    }
    c.Offset = static_cast<std::uint64_t>(offset);
    added_ordinals.push_back(c.Ordinal);
    added.push_back(std::move(c));
  }
  // The page is taken whole or not at all, so a failed page can be loaded again.
  for (std::size_t i = 0; i < added.size(); ++i) {
    lazy_rows_.insert(added_ordinals[i]);
    file_.Chunks.push_back(std::move(added[i]));
  }
  stats_.metadataRows += added.size();
  lazy_pages_.insert(page);
  // A new list is published and the old one left as it is, since readers walk the list they
  // fetched without holding mu_; their shared pointer keeps it alive.
  if (!added.empty()) sorted_ = SortedCopy(file_.Chunks);
  return {};
}

Result<std::shared_ptr<const std::vector<ChunkRef>>> PartitionReaderAt::chunksForRange(
    std::int64_t offset, std::int64_t length) {
  // This list is set when the reader is built and not replaced later, so it is handed out without
  // the lock.
  if (!lazy_) return sorted_;
  std::lock_guard lock(mu_);
  if (length > 0) {
    const std::int64_t first = offset / kPartitionPageSize;
    // The last byte, not the end, picks the last page: a range that ends exactly on a page
    // boundary does not load the page after it. Pages loaded before a failing one stay loaded.
    const std::int64_t last = (offset + length - 1) / kPartitionPageSize;
    for (std::int64_t p = first; p <= last; ++p) {
      if (lazy_pages_.contains(p)) continue;
      KV_TRY(loadPage(p));
    }
  }
  return sorted_;
}

// Loads and decodes one object. Call it without mu_; readers and background threads run it at the
// same time. Compressed objects take one streaming pass, while raw ones and whatever that pass did
// not accept are read whole.
Result<Bytes> PartitionReaderAt::loadChunk(const std::string& object_id) {
  KV_ASSIGN_OR_RETURN(objectstore::ObjectID id, objectstore::ParseID(object_id));
  const std::string path = store_.PathOf(id);
  Bytes out = takeBuffer();
  // An object whose file is as long as a whole block stored raw holds its content
  // as it is; any other is decoded in one pass over the file (the checks run over
  // each piece while it is in the cache, the content is decoded straight into its
  // buffer). Whatever does not pass that pass is read whole and checked again, which
  // names the problem.
  struct stat st;
  const bool raw = ::stat(path.c_str(), &st) == 0 &&
                   static_cast<std::uint64_t>(st.st_size) >=
                       objectstore::kEncryptedOverhead + kPartitionLazyChunkMax;
  if (!raw) {
    auto start = SteadyClock::now();
    // An object noted before is not verified in full again: its hash must equal the noted one
    // instead. A different hash discards the header, and the whole read below then does the full
    // check.
    const std::optional<std::uint64_t> checked = checkedBefore(object_id);
    std::optional<objectstore::Header> h;
    {
      std::unique_ptr<objectstore::StreamCheckState> state = takeState();
      h = objectstore::StreamCheckFile(store_, path, *state, out, full_verify_ && !checked);
      giveState(std::move(state));
    }
    stats_.decodeNanos += NanosSince(start);
    // An object checked before must hold the content it held then.
    if (h && checked && h->XXHash != *checked) h.reset();
    if (h && h->Compression == objectstore::kCompressionZstd) {
      stats_.objectBytes += h->StoredSize + objectstore::kEncryptedOverhead;
      if (h->ID != id) return Error(ErrPartitionObjectIDMismatch);
      out.resize(h->LogicalSize);
      noteChecked(object_id, h->XXHash);
      stats_.objectsLoaded += 1;
      return out;
    }
  }
  auto start = SteadyClock::now();
  auto length = ReadFileInto(path, out);
  stats_.objectReadNanos += NanosSince(start);
  if (!length) return length.error();
  stats_.objectBytes += *length;
  start = SteadyClock::now();
  // Both buffers go in because compression decides where the content ends up: decoded into the
  // second, or opened in place within the first.
  objectstore::CheckBuffers buffers{std::move(out), takeBuffer()};
  auto h = store_.CheckInPlace(buffers, *length, full_verify_);
  stats_.decodeNanos += NanosSince(start);
  if (!h) {
    giveBuffer(std::move(buffers.content));
    return h.error();
  }
  if (h->ID != id) return Error(ErrPartitionObjectIDMismatch);
  Bytes content;
  if (h->Compression == objectstore::kCompressionZstd) {
    content = std::move(buffers.content);
    giveBuffer(std::move(buffers.file));
  } else {
    // Stored as is: the content follows the prefix and the header, opened in place.
    content = std::move(buffers.file);
    giveBuffer(std::move(buffers.content));
    // The content moves down within one buffer by the length of prefix and header, and the two
    // ranges can overlap, hence memmove. The resize must come after it, or the tail could be cut
    // off before it is moved.
    std::memmove(content.data(),
                 content.data() + objectstore::kEncryptedPrefixSize + objectstore::kHeaderSize,
                 h->LogicalSize);
  }
  content.resize(h->LogicalSize);
  noteChecked(object_id, h->XXHash);
  stats_.objectsLoaded += 1;
  return content;
}

std::optional<std::uint64_t> PartitionReaderAt::checkedBefore(const std::string& id) {
  if (!full_verify_) return std::nullopt;
  std::lock_guard lock(spare_mu_);
  auto it = checked_.find(id);
  if (it == checked_.end()) return std::nullopt;
  return it->second;
}

// Notes the hash of a fully verified object for checkedBefore. Once kPartitionCheckedMax IDs are
// held no more are added, and the objects beyond them get the full check on every load.
void PartitionReaderAt::noteChecked(const std::string& id, std::uint64_t xxhash) {
  if (!full_verify_) return;
  std::lock_guard lock(spare_mu_);
  if (checked_.size() < kPartitionCheckedMax) checked_.emplace(id, xxhash);
}

// A recycled buffer keeps its old size and bytes, so callers must fill it and set its length
// themselves. With none spare the result is empty.
Bytes PartitionReaderAt::takeBuffer() {
  std::lock_guard lock(spare_mu_);
  if (spare_.empty()) return Bytes();
  Bytes b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

// Buffers with room for less than half of a largest chunk are let go, so they do not take the
// limited places. This also runs with mu_ held, so code under spare_mu_ must not take mu_.
void PartitionReaderAt::giveBuffer(Bytes bytes) {
  if (bytes.capacity() < kPartitionLazyChunkMax / 2) return;
  std::lock_guard lock(spare_mu_);
  if (spare_.size() < kPartitionSpareBuffers) spare_.push_back(std::move(bytes));
}

std::unique_ptr<objectstore::StreamCheckState> PartitionReaderAt::takeState() {
  std::lock_guard lock(spare_mu_);
  if (states_.empty()) return std::make_unique<objectstore::StreamCheckState>();
  auto s = std::move(states_.back());
  states_.pop_back();
  return s;
}

void PartitionReaderAt::giveState(std::unique_ptr<objectstore::StreamCheckState> state) {
  std::lock_guard lock(spare_mu_);
  states_.push_back(std::move(state));
}

// Looks up a decoded object and marks it most recently used; splice moves the list node without
// making the stored iterator invalid. The caller holds mu_ and must be done with the pointer
// before releasing it.
const Bytes* PartitionReaderAt::cached(const std::string& id) {
  auto it = cache_.find(id);
  if (it == cache_.end()) return nullptr;
  cache_order_.splice(cache_order_.end(), cache_order_, it->second.order);
  return &it->second.bytes;
}

// With Size 10000, asking for 4096 bytes at 8192 gives 1808 bytes and EOF. A failure partway gives
// a count of 0, even if earlier pieces were already copied. A read that starts where the last one
// ended continues a sequential run, for which chunks are decoded ahead.
ReadAtResult PartitionReaderAt::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  if (offset < 0) {
    return {0, Error::FromErrno(
                   EINVAL, "partition image read at negative offset " + std::to_string(offset))};
  }
  if (offset >= file_.Size) return {0, Error(ErrEOF)};
  stats_.readCalls += 1;
  stats_.requestedBytes += out.size();
  const std::int64_t avail = file_.Size - offset;
  const std::size_t n =
      static_cast<std::uint64_t>(avail) < out.size() ? static_cast<std::size_t>(avail) : out.size();
  {
    std::lock_guard lock(mu_);
    // Stepping back from upper_bound gives the nearest pin at or below the offset. With pins at 0
    // (4096 bytes) and 8192, a 96-byte read at 1000 is served from pin 0. A read that fits only
    // partly goes the normal way. Returning here leaves last_end_ alone, so a pinned read does not
    // break a run.
    if (auto pin = pins_.upper_bound(offset); pin != pins_.begin()) {
      --pin;
      const std::int64_t in_pin = offset - pin->first;
      if (in_pin + static_cast<std::int64_t>(n) <= static_cast<std::int64_t>(pin->second.size())) {
        stats_.cacheHits += 1;
        std::memcpy(out.data(), pin->second.data() + in_pin, n);
        if (n < out.size()) return {n, Error(ErrEOF)};
        return {n, std::nullopt};
      }
    }
  }
  auto chunks = chunksForRange(offset, static_cast<std::int64_t>(n));
  if (!chunks) return {0, chunks.error()};
  const std::vector<ChunkRef>& list = **chunks;
  // Zeroed first because the loop copies only where chunks lie; holes must read as zeros.
  std::memset(out.data(), 0, n);

  const auto o = static_cast<std::uint64_t>(offset);
  const std::uint64_t end = o + n;
  // Finds the first chunk that ends after the read starts; the chunk itself may begin earlier.
  auto it = std::partition_point(list.begin(), list.end(), [o](const ChunkRef& c) {
    return c.Offset + static_cast<std::uint64_t>(c.LogicalSize) <= o;
  });
  {
    std::lock_guard lock(mu_);
    // A read elsewhere ends the run, and the count that sets the read-ahead depth starts over.
    if (offset != last_end_) run_chunks_ = 0;
  }
  for (; it != list.end() && it->Offset < end; ++it) {
    const ChunkRef& c = *it;
    const std::uint64_t c_end = c.Offset + static_cast<std::uint64_t>(c.LogicalSize);
    const std::uint64_t from = std::max(o, c.Offset);
    const std::uint64_t to = std::min(end, c_end);
    if (from >= to) continue;
    const std::size_t piece = static_cast<std::size_t>(to - from);
    std::uint8_t* dst = out.data() + (from - o);
    const std::uint64_t in_chunk = from - c.Offset;
    // One hold of the lock from the cache look-up to the look for a chunk on its
    // way, so that a chunk decoded ahead in between is not decoded again.
    std::unique_lock lock(mu_);
    if (in_chunk == 0 && offset == last_end_) ++run_chunks_;
    if (const Bytes* hit = cached(c.ObjectID)) {
      stats_.cacheHits += 1;
      // Chunks that share an ID but claim another length than the object's
      // would read outside it.
      if (static_cast<std::int64_t>(hit->size()) != c.LogicalSize) {
        return {0, SizeMismatch(hit->size(), c.LogicalSize)};
      }
      std::memcpy(dst, hit->data() + in_chunk, piece);
      // A sequential run that enters a chunk keeps the chunks after it coming.
      const bool sequential = read_ahead_ > 0 && offset == last_end_;
      if (in_chunk == 0 && sequential) queueAhead(list, it + 1);
      // A streamed chunk is given up once a read reaches its end, so its buffer can serve the next
      // decode and a long run does not fill the cache with finished chunks.
      if (to == c_end && streamed_.erase(c.ObjectID) > 0) dropCached(c.ObjectID);
      continue;
    }
    stats_.cacheMisses += 1;
    // Fixed before the waits below, which release mu_ and let another reader move last_end_.
    const bool sequential = offset == last_end_;
    std::optional<Result<Bytes>> loaded;
    if (auto on_way = ahead_.find(c.ObjectID); on_way != ahead_.end()) {
      // Decoded ahead or being decoded: wait for it rather than decode it twice.
      std::shared_ptr<Ahead> ahead = on_way->second;
      // The shared pointer keeps the record alive, since the worker takes it out of ahead_ as soon
      // as the decode is done.
      ahead_done_.wait(lock, [&] { return ahead->done; });
      if (const Bytes* hit = cached(c.ObjectID)) {
        if (static_cast<std::int64_t>(hit->size()) != c.LogicalSize) {
          return {0, SizeMismatch(hit->size(), c.LogicalSize)};
        }
        std::memcpy(dst, hit->data() + in_chunk, piece);
        if (sequential && read_ahead_ > 0) queueAhead(list, it + 1);
        if (to == c_end && streamed_.erase(c.ObjectID) > 0) dropCached(c.ObjectID);
        continue;
      }
      // A worker's error is returned without a second decode. If there is no error and the chunk
      // is not cached, it was pushed out before this thread woke, or the worker never decoded it,
      // so it is decoded here.
      if (ahead->result && !*ahead->result) loaded = ahead->result->error();
    }
    // The following chunks are queued before this one is decoded, so that the threads work on them
    // meanwhile. The lock is then released so that the decode does not hold up other readers.
    if (sequential && read_ahead_ > 0) queueAhead(list, it + 1);
    lock.unlock();
    if (!loaded) loaded = loadChunk(c.ObjectID);
    if (!*loaded) return {0, loaded->error()};
    if (static_cast<std::int64_t>((*loaded)->size()) != c.LogicalSize) {
      return {0, SizeMismatch((*loaded)->size(), c.LogicalSize)};
    }
    lock.lock();
    // A chunk that a sequential run had to decode itself is streamed past as well.
    const bool streamed = sequential && read_ahead_ > 0 && !cache_.contains(c.ObjectID);
    // Another reader may have cached the object meanwhile, so the copy is made from what
    // insertCached returns and not from the moved bytes.
    const Bytes& kept = insertCached(c.ObjectID, std::move(**loaded));
    std::memcpy(dst, kept.data() + in_chunk, piece);
    if (streamed && to != c_end) streamed_.insert(c.ObjectID);
    if (streamed && to == c_end) dropCached(c.ObjectID);
  }
  {
    std::lock_guard lock(mu_);
    // Set only on success: a retry of a failed read at the same offset still counts as sequential.
    last_end_ = offset + static_cast<std::int64_t>(n);
  }
  if (n < out.size()) return {n, Error(ErrEOF)};
  return {n, std::nullopt};
}

// Fills many ranges in one pass over the touched chunks in offset order, however the ranges are
// ordered or overlap in the image. All ranges are checked before any byte is written. Pins and the
// sequential-run state are not used or changed.
Result<> PartitionReaderAt::ReadRanges(std::span<const PartitionRange> ranges) {
  if (ranges.empty()) return {};
  std::int64_t lo = file_.Size;
  std::int64_t hi = 0;
  std::uint64_t total = 0;
  for (const PartitionRange& r : ranges) {
    const auto length = static_cast<std::int64_t>(r.out.size());
    if (r.offset < 0 || r.offset > file_.Size || length > file_.Size - r.offset) {
      return Error::FromErrno(
          EINVAL, "partition image range outside the image at offset " + std::to_string(r.offset));
    }
    if (length == 0) continue;
    lo = std::min(lo, r.offset);
    hi = std::max(hi, r.offset + length);
    total += r.out.size();
  }
  stats_.readCalls += 1;
  stats_.requestedBytes += total;
  if (hi <= lo) return {};
  // On a lazy reader this also loads the pages that lie between ranges far apart.
  KV_ASSIGN_OR_RETURN(auto chunks, chunksForRange(lo, hi - lo));
  const std::vector<ChunkRef>& list = *chunks;

  // Every (chunk, range) pair, in chunk order.
  struct Piece {
    std::size_t chunk;
    std::size_t range;
  };
  std::vector<Piece> pieces;
  pieces.reserve(ranges.size());
  for (std::size_t ri = 0; ri < ranges.size(); ++ri) {
    const PartitionRange& r = ranges[ri];
    if (r.out.empty()) continue;
    std::memset(r.out.data(), 0, r.out.size());
    const auto o = static_cast<std::uint64_t>(r.offset);
    const std::uint64_t end = o + r.out.size();
    auto it = std::partition_point(list.begin(), list.end(), [o](const ChunkRef& c) {
      return c.Offset + static_cast<std::uint64_t>(c.LogicalSize) <= o;
    });
    for (; it != list.end() && it->Offset < end; ++it) {
      pieces.push_back({static_cast<std::size_t>(it - list.begin()), ri});
    }
  }
  // Range A over chunks 0 and 1 and range B over chunk 0 give (0,A), (1,A), (0,B). Sorted they are
  // (0,A), (0,B), (1,A), and `order` becomes 0, 1, so the copy loop can walk the pieces with one
  // index.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.chunk < b.chunk; });
  std::vector<std::size_t> order;  // the chunks touched, in offset order
  for (const Piece& p : pieces) {
    if (order.empty() || order.back() != p.chunk) order.push_back(p.chunk);
  }
  // Where each object is needed last: chunks of equal content share one object.
  std::unordered_map<std::string, std::size_t> last_use;
  // Later uses overwrite earlier ones: objects X, Y, X end as X at 2 and Y at 1, so X is kept past
  // its first use.
  for (std::size_t k = 0; k < order.size(); ++k) last_use[list[order[k]].ObjectID] = k;

  std::unique_lock lock(mu_);
  const std::size_t depth = std::min(prefetchDepth(), kPartitionRangesAhead);
  std::size_t queued_to = 0;  // chunks of `order` before it were looked at for decoding ahead
  std::size_t piece = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!ahead_stop_) {
      bool queued = false;
      // The window moves with k and looks at each entry once. With a depth of 2, step 0 passes
      // over entry 0, which this thread decodes itself, and considers 1 and 2; step 1 adds only 3.
      for (; queued_to < order.size() && queued_to <= k + depth; ++queued_to) {
        const std::string& id = list[order[queued_to]].ObjectID;
        if (queued_to == k || cache_.contains(id) || ahead_.contains(id)) continue;
        enqueueAhead(id);
        queued = true;
      }
      if (queued) wakeAhead();
    }
    const ChunkRef& c = list[order[k]];
    const Bytes* data = cached(c.ObjectID);
    bool drop = false;
    if (data != nullptr) {
      stats_.cacheHits += 1;
      // Taking the mark off makes this call the one to drop the chunk; it is put back below if the
      // object is needed again.
      drop = streamed_.erase(c.ObjectID) > 0;
    } else {
      stats_.cacheMisses += 1;
      std::optional<Result<Bytes>> loaded;
      if (auto on_way = ahead_.find(c.ObjectID); on_way != ahead_.end()) {
        std::shared_ptr<Ahead> ahead = on_way->second;
        ahead_done_.wait(lock, [&] { return ahead->done; });
        data = cached(c.ObjectID);
        if (data == nullptr && ahead->result && !*ahead->result) loaded = ahead->result->error();
        drop = streamed_.erase(c.ObjectID) > 0;
      }
      if (data == nullptr) {
        lock.unlock();
        if (!loaded) loaded = loadChunk(c.ObjectID);
        lock.lock();
        if (!*loaded) return loaded->error();
        // An entry that another reader cached during the decode is not this call's to drop.
        const bool fresh = !cache_.contains(c.ObjectID);
        data = &insertCached(c.ObjectID, std::move(**loaded));
        drop = fresh;
      }
    }
    if (static_cast<std::int64_t>(data->size()) != c.LogicalSize) {
      return SizeMismatch(data->size(), c.LogicalSize);
    }
    for (; piece < pieces.size() && pieces[piece].chunk == order[k]; ++piece) {
      const PartitionRange& r = ranges[pieces[piece].range];
      const auto o = static_cast<std::uint64_t>(r.offset);
      const std::uint64_t from = std::max(o, c.Offset);
      const std::uint64_t to = std::min<std::uint64_t>(
          o + r.out.size(), c.Offset + static_cast<std::uint64_t>(c.LogicalSize));
      if (from >= to) continue;
      // Copied with mu_ held, since `data` points into the cache and another thread could
      // otherwise evict the entry.
      std::memcpy(r.out.data() + (from - o), data->data() + (from - c.Offset),
                  static_cast<std::size_t>(to - from));
    }
    // Chunks decoded for this call are done with once their pieces are copied.
    if (drop && last_use[c.ObjectID] == k) {
      dropCached(c.ObjectID);
    } else if (drop) {
      streamed_.insert(c.ObjectID);  // still to be dropped at its last use
    }
  }
  return {};
}

// The caller holds mu_ and uses the reference before releasing it. Least recently used entries go
// until the new one fits: with a limit of 8 units and entries of 4 and 2, adding 4 pushes out only
// the oldest. An object larger than the limit is still kept, alone.
const Bytes& PartitionReaderAt::insertCached(const std::string& id, Bytes bytes) {
  if (const Bytes* hit = cached(id)) {  // another reader cached it meanwhile
    giveBuffer(std::move(bytes));
    return *hit;
  }
  const auto length = static_cast<std::int64_t>(bytes.size());
  while (cache_bytes_ + length > cache_limit_ && !cache_order_.empty()) {
    auto victim = cache_.find(cache_order_.front());
    cache_bytes_ -= static_cast<std::int64_t>(victim->second.bytes.size());
    // A mark left behind would make a later copy of the same object be dropped too soon.
    streamed_.erase(victim->first);
    giveBuffer(std::move(victim->second.bytes));
    cache_.erase(victim);
    cache_order_.pop_front();
  }
  auto order = cache_order_.insert(cache_order_.end(), id);
  auto placed = cache_.emplace(id, CacheEntry{std::move(bytes), order});
  cache_bytes_ += length;
  return placed.first->second.bytes;
}

// The caller holds mu_. The mark in streamed_ is not touched here, so it must already be cleared.
void PartitionReaderAt::dropCached(const std::string& id) {
  auto entry = cache_.find(id);
  if (entry == cache_.end()) return;
  cache_bytes_ -= static_cast<std::int64_t>(entry->second.bytes.size());
  cache_order_.erase(entry->second.order);
  giveBuffer(std::move(entry->second.bytes));
  cache_.erase(entry);
}

// Holds ranges in memory outside the cache and its limit. This is best effort: if the read fails
// nothing is pinned and no error is given. With Size 10000, the range (8192, 4096) keeps 1808
// bytes. A start that is already pinned keeps its present length.
void PartitionReaderAt::Pin(std::span<const std::pair<std::int64_t, std::int64_t>> ranges) {
  std::vector<std::pair<std::int64_t, Bytes>> pieces;
  {
    std::lock_guard lock(mu_);
    for (const auto& [offset, length] : ranges) {
      if (offset < 0 || offset >= file_.Size || length <= 0 || pins_.contains(offset)) continue;
      const std::int64_t clipped = std::min(length, file_.Size - offset);
      pieces.emplace_back(offset, Bytes(static_cast<std::size_t>(clipped)));
    }
  }
  if (pieces.empty()) return;
  std::vector<PartitionRange> wanted;
  wanted.reserve(pieces.size());
  for (auto& [offset, bytes] : pieces) wanted.push_back({offset, std::span(bytes)});
  if (!ReadRanges(wanted)) return;
  std::lock_guard lock(mu_);
  for (auto& [offset, bytes] : pieces) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    // Two calls can read the same start at once; the first to be placed stays, and only that one
    // is counted.
    if (pins_.emplace(offset, std::move(bytes)).second) pinned_bytes_ += length;
  }
}

void PartitionReaderAt::Unpin(std::int64_t offset) {
  std::lock_guard lock(mu_);
  auto pin = pins_.find(offset);
  if (pin == pins_.end()) return;
  pinned_bytes_ -= static_cast<std::int64_t>(pin->second.size());
  pins_.erase(pin);
}

std::int64_t PartitionReaderAt::pinned_bytes() const {
  std::lock_guard lock(mu_);
  return pinned_bytes_;
}

// Pins and noted hashes stay. Chunks still being decoded ahead enter the emptied cache when they
// are done.
void PartitionReaderAt::DropCache() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : cache_) giveBuffer(std::move(entry.bytes));
  cache_.clear();
  cache_order_.clear();
  streamed_.clear();
  cache_bytes_ = 0;
}

// The caller holds mu_. The depth grows with the run: one chunk ahead after the first one entered,
// two after the second, up to the configured limit and what fits. Chunks already cached or on
// their way still use up a step of it.
void PartitionReaderAt::queueAhead(const std::vector<ChunkRef>& list,
                                   std::vector<ChunkRef>::const_iterator next) {
  if (ahead_stop_) return;
  // Decoded chunks must stay in the cache until they are read.
  const std::size_t fit = static_cast<std::size_t>(
      std::max<std::int64_t>(cache_limit_ / (2 * kPartitionLazyChunkMax), 0));
  const std::size_t depth = std::min({read_ahead_, fit, run_chunks_});
  bool queued = false;
  std::uint64_t at = next == list.end() ? 0 : next->Offset;
  for (std::size_t k = 0; k < depth && next != list.end(); ++k, ++next) {
    // A hole ends what a sequential run can be expected to read next.
    if (next->Offset != at) break;
    at = next->Offset + static_cast<std::uint64_t>(next->LogicalSize);
    const std::string& id = next->ObjectID;
    if (cache_.contains(id) || ahead_.contains(id)) continue;
    enqueueAhead(id);
    queued = true;
  }
  if (queued) wakeAhead();
}

// At most half the cache is used, counted in largest chunks: a limit of eight such chunks gives 4,
// and one below two gives 0, so nothing is decoded ahead.
std::size_t PartitionReaderAt::prefetchDepth() const {
  // Decoded chunks must stay in the cache until they are read.
  const auto fit = static_cast<std::size_t>(
      std::max<std::int64_t>(cache_limit_ / (2 * kPartitionLazyChunkMax), 0));
  return std::min(kPartitionPrefetchChunks, fit);
}

// The caller holds mu_ and has checked that the ID is not in ahead_. Queued twice, its record
// would be gone after the first decode, and at() in aheadLoop would throw on the second.
void PartitionReaderAt::enqueueAhead(const std::string& id) {
  ahead_.emplace(id, std::make_shared<Ahead>());
  ahead_queue_.push_back(id);
}

// Starts the threads at first need. Callers hold mu_ and test ahead_stop_ first: the destructor
// empties ahead_threads_, so a call after that would start threads it does not join.
void PartitionReaderAt::wakeAhead() {
  if (ahead_threads_.empty()) {
    ShareMallocArena();
    KeepLargeBuffersMapped();
    for (std::size_t i = 0; i < kPartitionReadAheadThreads; ++i) {
      ahead_threads_.emplace_back([this] { aheadLoop(); });
    }
  }
  ahead_cv_.notify_all();
}

// Only a hint: ranges outside the image and catalog errors are passed over in silence. It may
// cover just part of the range: with a depth of 4 and two chunks on their way, at most two more
// are queued.
void PartitionReaderAt::Prefetch(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0 || offset >= file_.Size) return;
  length = std::min(length, file_.Size - offset);
  auto chunks = chunksForRange(offset, length);
  if (!chunks) return;
  const std::vector<ChunkRef>& list = **chunks;
  const auto o = static_cast<std::uint64_t>(offset);
  const std::uint64_t end = o + static_cast<std::uint64_t>(length);
  auto it = std::partition_point(list.begin(), list.end(), [o](const ChunkRef& c) {
    return c.Offset + static_cast<std::uint64_t>(c.LogicalSize) <= o;
  });
  std::lock_guard lock(mu_);
  if (ahead_stop_) return;
  // Only chunks on their way count: how far ahead decoded chunks reach is the
  // caller's range, and a chunk a fragmented file leaves half read stays only
  // until the cache needs its room.
  std::size_t pending = ahead_.size();
  const std::size_t depth = prefetchDepth();
  bool queued = false;
  for (; it != list.end() && it->Offset < end && pending < depth; ++it) {
    const std::string& id = it->ObjectID;
    if (cache_.contains(id) || ahead_.contains(id)) continue;
    enqueueAhead(id);
    ++pending;
    queued = true;
  }
  if (queued) wakeAhead();
}

// The record stays in ahead_ during the decode, so that readers wait for it. It leaves in the same
// hold of the lock in which the chunk enters the cache, so no reader can look between the two
// steps and decode it again.
void PartitionReaderAt::aheadLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ahead_cv_.wait(lock, [&] { return ahead_stop_ || !ahead_queue_.empty(); });
    if (ahead_stop_) break;
    const std::string id = std::move(ahead_queue_.front());
    ahead_queue_.pop_front();
    std::shared_ptr<Ahead> ahead = ahead_.at(id);
    lock.unlock();
    Result<Bytes> loaded = loadChunk(id);
    lock.lock();
    if (loaded) {
      if (!cache_.contains(id)) streamed_.insert(id);
      insertCached(id, std::move(*loaded));
    } else {
      ahead->result = std::move(loaded);  // the read that needs it reports the error
    }
    ahead->done = true;
    // An error that no reader is waiting for goes with the record, and the next read tries the
    // object again.
    ahead_.erase(id);
    ahead_done_.notify_all();
  }
  // Chunks still queued are dropped: nothing waits for them once the reader goes.
  for (auto& [id, ahead] : ahead_) ahead->done = true;
  ahead_done_.notify_all();
}

PartitionReadStats PartitionReaderAt::Stats() const {
  PartitionReadStats s;
  s.ReadCalls = stats_.readCalls.load();
  s.CacheHits = stats_.cacheHits.load();
  s.CacheMisses = stats_.cacheMisses.load();
  s.ObjectsLoaded = stats_.objectsLoaded.load();
  s.RequestedBytes = stats_.requestedBytes.load();
  s.ObjectBytes = stats_.objectBytes.load();
  s.ObjectReadNanos = stats_.objectReadNanos.load();
  s.DecodeNanos = stats_.decodeNanos.load();
  s.MetadataQueries = stats_.metadataQueries.load();
  s.MetadataRows = stats_.metadataRows.load();
  s.MetadataQueryNanos = stats_.metadataQueryNanos.load();
  return s;
}

// Runs once, whether called early or by the destructor. mu_ keeps the catalog from closing during
// a page load; pages loaded before can still be used.
void PartitionReaderAt::Flush() {
  std::call_once(close_once_, [this] {
    if (!lazy_) return;
    std::lock_guard lock(mu_);
    lazy_db_.Close();
  });
}

// Finds the image's row, then picks a lazy reader or one with the full chunk list. Either is built
// without full verification.
Result<std::pair<std::unique_ptr<PartitionReaderAt>, FileEntry>>
Reader::OpenPartitionReaderAtBrowse(const std::string& machine_id, const std::string& generation_id,
                                    const std::string& image_path) const {
  const auto start = SteadyClock::now();
  KV_ASSIGN_OR_RETURN(Generation g, generation(machine_id, generation_id));
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db, openGenerationCatalog(g, MetadataKey));
  const bool with_attributes = FilesHasAttributesColumn(db.get());
  const std::string path = CleanNativePath(Slashes(image_path));
  FileEntry row;
  {
    // The block ends the statement before the catalog is closed or handed over.
    KV_ASSIGN_OR_RETURN(
        Statement q,
        Statement::Prepare(
            db.get(), "SELECT " +
                          std::string(with_attributes ? kFileColumnsWithAttributes : kFileColumns) +
                          " FROM files WHERE path=?"));
    KV_TRY(q.BindText(1, path));
    KV_ASSIGN_OR_RETURN(bool found, q.Step());
    if (!found) {
      return Error(std::make_error_code(std::errc::no_such_file_or_directory),
                   "partition image " + path + " does not exist");
    }
    KV_ASSIGN_OR_RETURN(row, ScanFileRow(q, with_attributes));
  }
  if (row.VersionType != kVersionPartitionImage || row.Size < 0) {
    return Error(ErrNotPartitionImage);
  }

  bool lazy = CatalogHasChunkOffsetIndex(db.get());
  if (lazy) {
    // Looks for chunks after the first that have no recorded offset. Ordinals 0, 1 and 2 all
    // stored at 0 give a count of 1; a query by offset would put them all at the image's start.
    auto q = Statement::Prepare(db.get(),
                                "SELECT count(*) FROM (SELECT 1 FROM chunks WHERE path=? AND "
                                "byte_offset=0 AND ordinal>0 LIMIT 1)");
    // True until shown otherwise, so a failing query also leads to the full list.
    bool legacy_rows = true;
    if (q && q->BindText(1, path)) {
      auto stepped = q->Step();
      legacy_rows = !stepped || !*stepped || q->ColumnInt64(0) > 0;
    }
    lazy = !legacy_rows;
  }
  if (!lazy) {
    // The full path does not use this handle: fileEntry looks the row up again by its IDs, and
    // validatePartitionChunks then works out the offsets that were not recorded.
    db.Close();
    KV_ASSIGN_OR_RETURN(FileEntry full, fileEntry(machine_id, generation_id, path));
    KV_ASSIGN_OR_RETURN(auto reader, newPartitionReaderWithStore(Root, ObjectKey, false, full));
    return std::make_pair(std::move(reader), std::move(full));
  }
  KV_ASSIGN_OR_RETURN(
      auto reader, newLazyPartitionReader(Root, ObjectKey, row, std::move(db), NanosSince(start)));
  return std::make_pair(std::move(reader), std::move(row));
}

}  // namespace kv::repository
