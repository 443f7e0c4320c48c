#include "internal/spyglass/diskimage/ntfs_volume.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/eof.h"
#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/spyglass/diskimage/ntfs_index.h"
#include "internal/spyglass/diskimage/ntfs_names.h"
#include "internal/spyglass/diskimage/ntfs_records.h"
#include "internal/spyglass/diskimage/path_names.h"

namespace kv::spyglass::diskimage {
namespace {

constexpr std::uint64_t kRootRecord = 5;
// Name tables of searched folders: at most this many folders and names.
constexpr std::size_t kNtfsNameFolders = 8;
constexpr std::size_t kNtfsNameLimit = 1 << 18;

// Reads of a file larger than this tell the partition reader where the file's
// next bytes lie, up to kHintWindow bytes past the read, so that their chunks are
// decoded ahead while the file is copied.
constexpr std::int64_t kHintMin = 1 << 20;
constexpr std::int64_t kHintWindow = 24 << 20;
// A restore lists a tree folder after folder; each folder's index lies elsewhere
// on the partition. The indexes of the next kFolderHintsAhead folders met in
// listings are decoded ahead while the current one is walked; at most
// kFolderHintsKept folders wait for their turn.
constexpr std::size_t kFolderHintsAhead = 8;
constexpr std::size_t kFolderHintsKept = 4096;
// The indexes of queued folders kept read, at most, and what is kept past each of
// their runs.
constexpr std::int64_t kFolderPinBytes = 16 << 20;
constexpr std::int64_t kFolderPinTail = 64 << 10;
// Places of listed files kept for the restore that reads them, at most.
constexpr std::size_t kKnownFilesMax = std::size_t{1} << 17;

class NtfsFileStream final : public FileStream {
 public:
  NtfsFileStream(RecordPtr rec, const TSK_FS_ATTR* attr, std::int64_t size,
                 std::shared_ptr<repository::PartitionReaderAt> partition)
      : rec_(std::move(rec)), attr_(attr), size_(size), partition_(std::move(partition)) {}

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0)
      return {0, Error(std::make_error_code(std::errc::invalid_argument), "negative offset")};
    if (!rec_) return {0, Error("read: file is closed")};
    if (offset >= size_) return {0, Error(ErrEOF)};
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset));
    HintAhead(offset, static_cast<std::int64_t>(want));
    std::size_t done = 0;
    while (done < want) {
      tsk_error_reset();
      const ssize_t n = tsk_fs_attr_read(attr_, offset + static_cast<std::int64_t>(done),
                                         reinterpret_cast<char*>(out.data() + done), want - done,
                                         TSK_FS_FILE_READ_FLAG_NONE);
      if (n < 0) return {0, TskError("read file")};
      if (n == 0) return {done, Error(ErrCorrupt, "corrupt NTFS file: data ends early")};
      done += static_cast<std::size_t>(n);
    }
    if (done < out.size()) return {done, Error(ErrEOF)};
    return {done, std::nullopt};
  }

  Result<> Close() override {
    rec_.reset();
    return {};
  }

 private:
  // Hands the partition ranges of the file's bytes from `offset` to kHintWindow
  // past this read of `length` bytes to the partition reader (Prefetch). Only
  // plain non-resident streams: the runs of compressed and encrypted ones do not
  // map file bytes one to one.
  void HintAhead(std::int64_t offset, std::int64_t length) {
    if (!partition_ || size_ <= kHintMin) return;
    const auto flags = static_cast<unsigned>(attr_->flags);
    if ((flags & TSK_FS_ATTR_NONRES) == 0 || (flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) != 0) {
      return;
    }
    const auto cluster = static_cast<std::int64_t>(rec_->ctx->cluster_size());
    if (cluster <= 0) return;
    const std::int64_t from = offset;
    const std::int64_t to = std::min(size_, offset + length + kHintWindow);
    // Reads mostly go forward: start at the run of the last hint when it lies
    // before the range.
    const TSK_FS_ATTR_RUN* run = cursor_;
    if (run == nullptr || static_cast<std::int64_t>(run->offset) * cluster > from) {
      run = attr_->nrd.run;
    }
    for (; run != nullptr; run = run->next) {
      const std::int64_t start = static_cast<std::int64_t>(run->offset) * cluster;
      const std::int64_t end = start + static_cast<std::int64_t>(run->len) * cluster;
      if (end <= from) {
        cursor_ = run->next;
        continue;
      }
      if (start >= to) break;
      if (run->len == 0 || (static_cast<unsigned>(run->flags) &
                            (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) != 0) {
        continue;
      }
      const std::int64_t a = std::max(from, start);
      const std::int64_t b = std::min(to, end);
      partition_->Prefetch(static_cast<std::int64_t>(run->addr) * cluster + (a - start), b - a);
    }
  }

  RecordPtr rec_;
  const TSK_FS_ATTR* attr_;
  const std::int64_t size_;
  std::shared_ptr<repository::PartitionReaderAt> partition_;
  const TSK_FS_ATTR_RUN* cursor_ = nullptr;  // a run at or before the last hint's start
};

class ntfsVolume final : public Volume {
 public:
  ntfsVolume(std::shared_ptr<NtfsContext> ctx,
             std::shared_ptr<repository::PartitionReaderAt> partition)
      : ctx_(std::move(ctx)), partition_(std::move(partition)) {}
  ~ntfsVolume() override { (void)Close(); }

  std::string Type() const override { return "ntfs"; }

  void DropCaches() override {
    if (partition_) partition_->DropCache();
  }

  Result<> Close() override {
    std::lock_guard lock(mu_);
    if (!ctx_) return {};
    paths_.clear();
    names_.clear();
    names_order_.clear();
    names_total_ = 0;
    lists_.clear();
    list_order_.clear();
    folder_hints_.clear();
    current_pins_.clear();
    known_.clear();
    ctx_.reset();
    if (partition_) partition_->Flush();
    return {};
  }

  diskimage::Metrics Metrics() override {
    std::lock_guard lock(mu_);
    diskimage::Metrics m;
    m.list_calls = list_calls_;
    m.list_cache_hits = list_hits_;
    m.path_cache_hits = path_hits_;
    m.path_cache_misses = path_misses_;
    if (partition_) m.reader = partition_->Stats();
    return m;
  }

  Result<std::vector<Entry>> ListAll(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    std::lock_guard lock(mu_);
    KV_TRY(Usable());
    KV_ASSIGN_OR_RETURN(std::vector<Entry> entries, ReadFolder(p, true));
    sortImageEntries(entries);
    return entries;
  }

  Result<Listing> List(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    std::lock_guard lock(mu_);
    KV_TRY(Usable());
    ++list_calls_;
    const std::string key = ToLower(p);
    if (auto it = lists_.find(key); it != lists_.end()) {
      ++list_hits_;
      return it->second;
    }
    KV_ASSIGN_OR_RETURN(std::vector<Entry> entries, ReadFolder(p, false));
    Listing listing;
    if (!entries.empty()) {
      sortImageEntries(entries);
      listing = std::move(entries);
    }
    if (list_order_.size() >= kNtfsListCacheSize) {
      lists_.erase(list_order_.front());
      list_order_.pop_front();
    }
    lists_[key] = listing;
    list_order_.push_back(key);
    return listing;
  }

  // The entries of folder `p` in index order: the visible ones for browsing, or
  // those a restore copies (hidden and system ones too). Call with mu_ held.
  Result<std::vector<Entry>> ReadFolder(const std::string& p, bool restore) {
    // A folder's records mostly lie one after another in the file table: read
    // them ahead in the partition's order while the folder is walked.
    if (partition_) partition_->set_read_ahead(repository::kPartitionReadAhead);
    ScopeExit no_read_ahead{[&] {
      if (partition_) partition_->set_read_ahead(0);
    }};
    KV_ASSIGN_OR_RETURN(RecordPtr dir, Resolve(p));
    if (!dir->is_dir) return Error(ErrNotDirectory);
    if (restore) HintFoldersAfter(dir->number);
    std::vector<Entry> entries;
    std::unordered_set<std::uint64_t> met;
    // A restore reads the listed files next: where a file's bytes lie is kept
    // from its record, opened here anyway, for ReadFiles. A path finds the record
    // that the first index entry of its folded name names (as Lookup does), so a
    // place is kept only for that record.
    std::unordered_map<std::string, std::uint64_t> first_named;
    std::vector<std::pair<std::size_t, KnownFile>> known;  // entry index, its place
    KV_TRY(WalkFolder(*dir, [&](const IndexEntry& ie) {
      const std::uint64_t number = ie.file_ref & kNtfsRefMask;
      if (restore && number != 0 && number != dir->number) {
        first_named.emplace(FoldCase(trimName(ie.file_name.name)), number);
      }
      if (number == 0 || number == dir->number || !met.insert(number).second) return true;
      auto rec = OpenRecord(ctx_, number);
      if (!rec) return true;
      const std::vector<FileName> names = RecordNames(**rec);
      const std::vector<StreamInfo> streams = RecordStreams(**rec, ntfsLongName(names, 0));
      if (streams.empty()) return true;
      const std::string name = ntfsEntryName(ie.file_name, names);
      if (restore ? skipRestoreEntryName(name, p == ".")
                  : skipImageEntryName(name) ||
                        (ie.file_name.flags & (kNtfsAttrHidden | kNtfsAttrSystem)) != 0) {
        return true;
      }
      const EntryMetadata meta = ntfsEntryMetadata(name, streams);
      Entry e{name, childPath(p, name), meta.size, meta.is_dir, meta.modified_at};
      if (meta.is_dir) paths_[ToLower(e.path)] = number;
      if (meta.is_dir && restore) QueueFolderHint(**rec);
      if (!meta.is_dir && restore && partition_) {
        if (auto place = PlaceOf(**rec)) known.emplace_back(entries.size(), std::move(*place));
      }
      entries.push_back(std::move(e));
      return true;
    }));
    for (auto& [index, place] : known) {
      if (known_.size() >= kKnownFilesMax) break;
      const Entry& e = entries[index];
      auto first = first_named.find(FoldCase(e.name));
      if (first == first_named.end() || first->second != place.number) continue;
      known_.emplace(ToLower(e.path), std::move(place));
    }
    return entries;
  }

  // Queues where the index records of folder `rec` lie, for HintFoldersAfter.
  // Call with mu_ held.
  void QueueFolderHint(const Record& rec) {
    if (!partition_ || folder_hints_.size() >= kFolderHintsKept) return;
    const auto cluster = static_cast<std::int64_t>(ctx_->cluster_size());
    if (cluster <= 0) return;
    FolderHint hint{rec.number, {}, false};
    rec.ForEachAttr([&](const TSK_FS_ATTR& a) {
      if (!NameIs(a, "$I30") || AttrType(a) != TSK_FS_ATTR_TYPE_NTFS_IDXALLOC) return;
      if ((static_cast<unsigned>(a.flags) & TSK_FS_ATTR_NONRES) == 0) return;
      for (const TSK_FS_ATTR_RUN* run = a.nrd.run; run != nullptr; run = run->next) {
        if (run->len == 0 || (static_cast<unsigned>(run->flags) &
                              (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) != 0) {
          continue;
        }
        hint.ranges.emplace_back(static_cast<std::int64_t>(run->addr) * cluster,
                                 static_cast<std::int64_t>(run->len) * cluster);
      }
    });
    if (!hint.ranges.empty()) folder_hints_.push_back(std::move(hint));
  }

  // Folder `number` is being listed. The indexes of the folders queued, this one
  // included, are read together and kept (each chunk they touch decoded once, not
  // once per folder), up to kFolderPinBytes; those past that are decoded ahead, a
  // few folders at a time. The kept index of the folder listed before, and of
  // hints passed over, goes. Call with mu_ held.
  void HintFoldersAfter(std::uint64_t number) {
    if (!partition_) return;
    for (std::int64_t offset : current_pins_) partition_->Unpin(offset);
    current_pins_.clear();
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
    std::int64_t budget = kFolderPinBytes - partition_->pinned_bytes();
    for (FolderHint& hint : folder_hints_) {
      if (hint.pinned) continue;
      std::int64_t bytes = 0;
      for (const auto& range : hint.ranges) bytes += range.second + kFolderPinTail;
      if (bytes > budget) break;
      budget -= bytes;
      hint.pinned = true;
      // TSK reads an index record and what follows it in one read of up to
      // kFolderPinTail bytes: the tail keeps such a read inside the copy.
      for (const auto& [offset, length] : hint.ranges) {
        wanted.emplace_back(offset, length + kFolderPinTail);
      }
    }
    if (!wanted.empty()) partition_->Pin(wanted);
    for (std::size_t i = 0; i < folder_hints_.size(); ++i) {
      if (folder_hints_[i].number != number) continue;
      for (std::size_t j = 0; j <= i; ++j) {
        for (const auto& range : folder_hints_[j].ranges) {
          if (j < i) {
            partition_->Unpin(range.first);
          } else if (folder_hints_[j].pinned) {
            current_pins_.push_back(range.first);
          }
        }
      }
      folder_hints_.erase(folder_hints_.begin(),
                          folder_hints_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
    std::size_t ahead = 0;
    for (std::size_t i = 0; i < folder_hints_.size() && ahead < kFolderHintsAhead; ++i) {
      if (folder_hints_[i].pinned) continue;
      ++ahead;
      for (const auto& [offset, length] : folder_hints_[i].ranges) {
        partition_->Prefetch(offset, length);
      }
    }
  }

  Result<OpenedFile> Open(const std::string& path) override {
    std::lock_guard lock(mu_);
    KV_ASSIGN_OR_RETURN(DataStream opened, OpenData(path));
    return OpenedFile{
        std::make_unique<NtfsFileStream>(opened.rec, opened.attr, opened.size, partition_),
        opened.size};
  }

  FileBatch ReadFiles(const std::vector<std::string>& paths) override {
    std::vector<std::optional<Error>> errors(paths.size());
    // Each file's record (kept only for files read through the library) and,
    // for a plain stream, where its bytes lie.
    std::vector<DataStream> streams(paths.size());
    std::vector<std::optional<std::vector<Piece>>> layouts(paths.size());
    std::vector<std::size_t> at(paths.size() + 1, 0);  // each file's place in the buffer
    {
      std::lock_guard lock(mu_);
      // The listing before the first batch kept the files' places: the chunks
      // it decoded (file records, indexes) are not needed again.
      if (!batch_read_ && partition_ && !known_.empty()) partition_->DropCache();
      batch_read_ = true;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // A file listed for this restore: its place was kept, its record is not
        // needed (its bytes are read together below; reading it alone, should that
        // fail, opens it).
        if (auto known = TakeKnown(paths[i])) {
          streams[i].size = known->size;
          layouts[i] = std::move(known->pieces);
          at[i + 1] = at[i] + static_cast<std::size_t>(streams[i].size);
          continue;
        }
        auto opened = OpenData(paths[i]);
        if (opened) {
          streams[i] = std::move(*opened);
          if (partition_ && streams[i].size > 0) layouts[i] = PlainLayout(streams[i]);
          // Records are large: a batch keeps only what it needs of them.
          if (layouts[i]) streams[i].rec.reset();
        } else {
          errors[i] = opened.error();
        }
        at[i + 1] = at[i] + static_cast<std::size_t>(streams[i].size);
      }
    }
    FileBatch batch;
    batch.buffer = std::make_shared<Bytes>(at.back());
    std::vector<repository::PartitionRange> ranges;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!layouts[i]) continue;
      for (const Piece& piece : *layouts[i]) {
        ranges.push_back({piece.at, std::span(*batch.buffer)
                                        .subspan(at[i] + static_cast<std::size_t>(piece.offset),
                                                 static_cast<std::size_t>(piece.length))});
      }
    }
    // The partition is read outside the volume's lock, as file streams read it.
    const bool read = ranges.empty() || partition_->ReadRanges(ranges).has_value();
    batch.files.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (errors[i]) {
        batch.files.push_back(*errors[i]);
        continue;
      }
      const auto out = std::span(*batch.buffer).subspan(at[i], at[i + 1] - at[i]);
      if (layouts[i] && read) {
        batch.files.push_back(ByteView(out.data(), out.size()));
        continue;
      }
      if (!streams[i].rec) {
        // Read together, but that failed: open it again to read it alone, so
        // that its error is its own.
        std::lock_guard lock(mu_);
        auto opened = OpenData(paths[i]);
        if (!opened) {
          batch.files.push_back(opened.error());
          continue;
        }
        streams[i] = std::move(*opened);
      }
      NtfsFileStream stream(streams[i].rec, streams[i].attr, streams[i].size, nullptr);
      auto done = ReadWholeStream(stream, streams[i].size, out);
      if (done) {
        batch.files.push_back(ByteView(out.data(), *done));
      } else {
        batch.files.push_back(done.error());
      }
    }
    return batch;
  }

 private:
  // The unnamed data stream of the file at `path`. Holds mu_.
  struct DataStream {
    RecordPtr rec;
    const TSK_FS_ATTR* attr = nullptr;
    std::int64_t size = 0;
  };
  Result<DataStream> OpenData(const std::string& path) {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    KV_TRY(Usable());
    KV_ASSIGN_OR_RETURN(RecordPtr rec, Resolve(p));
    if (rec->is_dir) return Error(ErrIsDirectory);
    const TSK_FS_ATTR* data = nullptr;
    rec->ForEachAttr([&](const TSK_FS_ATTR& a) {
      if (data == nullptr && AttrType(a) == TSK_FS_ATTR_TYPE_NTFS_DATA && Unnamed(a)) data = &a;
    });
    if (data == nullptr) return Error(ErrCorrupt, "corrupt NTFS file: no data stream");
    const std::int64_t size = data->size < 0 ? 0 : data->size;
    return DataStream{std::move(rec), data, size};
  }

  // A piece of a file's bytes: `length` bytes from file offset `offset` lie at
  // partition offset `at`.
  struct Piece {
    std::int64_t offset = 0;
    std::int64_t at = 0;
    std::int64_t length = 0;
  };

  // Where the bytes of `stream` lie: for a plain non-resident stream whose runs
  // cover it from the start without gaps, the pieces of its non-sparse runs up to
  // the initialised size (the other bytes read as zeros, as the library reads
  // them). Nothing for any other stream (resident, compressed, encrypted, runs not
  // loaded or outside the volume), which is read through the library instead.
  std::optional<std::vector<Piece>> PlainLayout(const DataStream& stream) const {
    const TSK_FS_ATTR* a = stream.attr;
    const auto flags = static_cast<unsigned>(a->flags);
    if ((flags & TSK_FS_ATTR_NONRES) == 0 || (flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) != 0 ||
        a->nrd.skiplen != 0) {
      return std::nullopt;
    }
    const auto cluster = static_cast<std::int64_t>(ctx_->cluster_size());
    const std::int64_t image = partition_->size();
    const std::int64_t limit = std::min(stream.size, std::max<std::int64_t>(a->nrd.initsize, 0));
    std::vector<Piece> pieces;
    std::int64_t covered = 0;
    for (const TSK_FS_ATTR_RUN* run = a->nrd.run; run != nullptr && covered < limit;
         run = run->next) {
      const auto run_flags = static_cast<unsigned>(run->flags);
      const std::int64_t start = static_cast<std::int64_t>(run->offset) * cluster;
      const std::int64_t length = static_cast<std::int64_t>(run->len) * cluster;
      if (start != covered || (run_flags & TSK_FS_ATTR_RUN_FLAG_FILLER) != 0 || length <= 0) {
        return std::nullopt;
      }
      const std::int64_t end = std::min(start + length, limit);
      if ((run_flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) == 0) {
        const std::int64_t at = static_cast<std::int64_t>(run->addr) * cluster;
        if (at < 0 || at > image || end - start > image - at) return std::nullopt;
        pieces.push_back({start, at, end - start});
      }
      covered = start + length;
    }
    if (covered < limit) return std::nullopt;
    return pieces;
  }

  // Where the bytes of a file lie, kept from its listing: its record number, the
  // size of its unnamed data stream and the pieces (PlainLayout) of a plain one.
  struct KnownFile {
    std::uint64_t number = 0;
    std::int64_t size = 0;
    std::vector<Piece> pieces;
  };

  // The place of record `rec`'s unnamed data stream when it is a plain one with
  // bytes (PlainLayout); nothing otherwise. Holds mu_.
  std::optional<KnownFile> PlaceOf(const Record& rec) const {
    const TSK_FS_ATTR* data = nullptr;
    rec.ForEachAttr([&](const TSK_FS_ATTR& a) {
      if (data == nullptr && AttrType(a) == TSK_FS_ATTR_TYPE_NTFS_DATA && Unnamed(a)) data = &a;
    });
    if (data == nullptr || data->size <= 0) return std::nullopt;
    DataStream stream{nullptr, data, data->size};
    auto pieces = PlainLayout(stream);
    if (!pieces) return std::nullopt;
    return KnownFile{rec.number, stream.size, std::move(*pieces)};
  }

  // The kept place of the file at `path`, which leaves the table. Holds mu_.
  std::optional<KnownFile> TakeKnown(const std::string& path) {
    if (known_.empty() || !ctx_) return std::nullopt;
    auto p = clean(path);
    if (!p) return std::nullopt;
    auto it = known_.find(ToLower(*p));
    if (it == known_.end()) return std::nullopt;
    KnownFile place = std::move(it->second);
    known_.erase(it);
    return place;
  }

  Result<> Usable() const {
    if (!ctx_) return Error("NTFS volume is closed");
    return {};
  }

  // The file record of normalised path `p`, through the path table of record
  // numbers (records are opened again when needed, so the table stays small).
  // Folders whose names are kept are searched without opening their records.
  // Holds mu_.
  Result<RecordPtr> Resolve(const std::string& p) {
    if (auto it = paths_.find(ToLower(p)); it != paths_.end()) {
      ++path_hits_;
      return OpenRecord(ctx_, it->second);
    }
    ++path_misses_;
    paths_["."] = kRootRecord;
    std::uint64_t number = kRootRecord;
    RecordPtr cur;  // the record of `number` when it is open
    std::string prefix;
    for (const std::string& part : splitPath(p)) {
      prefix = prefix.empty() ? part : prefix + "/" + part;
      const std::string key = ToLower(prefix);
      if (auto it = paths_.find(key); it != paths_.end()) {
        ++path_hits_;
        number = it->second;
        cur.reset();
        continue;
      }
      KV_ASSIGN_OR_RETURN(cur, Lookup(number, cur, part, prefix));
      number = cur->number;
      paths_[key] = number;
    }
    if (!cur) return OpenRecord(ctx_, number);
    return cur;
  }

  // The record named `name` (ignoring case) in folder record `number` (`dir`
  // when it is open already). The names of the last few folders searched are
  // kept, so that opening many files of one folder walks its index once and does
  // not open the folder again.
  Result<RecordPtr> Lookup(std::uint64_t number, RecordPtr dir, const std::string& name,
                           const std::string& path) {
    auto it = names_.find(number);
    if (it == names_.end()) {
      if (!dir) {
        KV_ASSIGN_OR_RETURN(dir, OpenRecord(ctx_, number));
      }
      if (!dir->is_dir) return Error(ErrNotDirectory);
      FolderNames folder;
      KV_TRY(WalkFolder(*dir, [&](const IndexEntry& ie) {
        const std::uint64_t child = ie.file_ref & kNtfsRefMask;
        if (child != 0 && child != dir->number) {
          folder.emplace(FoldCase(trimName(ie.file_name.name)), child);
        }
        return true;
      }));
      while (!names_order_.empty() && (names_order_.size() >= kNtfsNameFolders ||
                                       names_total_ + folder.size() > kNtfsNameLimit)) {
        names_total_ -= names_[names_order_.front()].size();
        names_.erase(names_order_.front());
        names_order_.pop_front();
      }
      names_total_ += folder.size();
      names_order_.push_back(number);
      it = names_.emplace(number, std::move(folder)).first;
    }
    auto found = it->second.find(FoldCase(name));
    if (found == it->second.end()) return NotFoundError(path);
    return OpenRecord(ctx_, found->second);
  }

  std::mutex mu_;  // Guards everything below.
  std::shared_ptr<NtfsContext> ctx_;
  std::shared_ptr<repository::PartitionReaderAt> partition_;
  std::unordered_map<std::string, std::uint64_t> paths_;  // lower-cased path to record number
  // Folded name to record number (the first in index order) of recently searched folders.
  using FolderNames = std::unordered_map<std::string, std::uint64_t>;
  std::unordered_map<std::uint64_t, FolderNames> names_;
  std::deque<std::uint64_t> names_order_;  // oldest first
  std::size_t names_total_ = 0;
  std::unordered_map<std::string, Listing> lists_;
  std::deque<std::string> list_order_;
  std::uint64_t list_calls_ = 0, list_hits_ = 0, path_hits_ = 0, path_misses_ = 0;
  // Folders met in restore listings whose own listing is still to come: their
  // record numbers and the partition ranges (offset, length) of their indexes.
  struct FolderHint {
    std::uint64_t number;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    bool pinned = false;  // its index is kept in the partition reader (Pin)
  };
  std::deque<FolderHint> folder_hints_;
  // Where the kept index of the folder being listed starts (Pin), to drop next.
  std::vector<std::int64_t> current_pins_;
  // Lower-cased path to the place of a file listed for a restore and not read yet.
  std::unordered_map<std::string, KnownFile> known_;
  bool batch_read_ = false;  // ReadFiles ran
};

}  // namespace

Result<std::unique_ptr<Volume>> openNtfs(ImageSource source, std::int64_t size) {
  auto partition = source.partition;
  // Files are read ahead by their own layout (NtfsFileStream), not in the
  // partition's order, which would decode what a fragmented file skips.
  if (partition) partition->set_read_ahead(0);
  KV_ASSIGN_OR_RETURN(std::shared_ptr<NtfsContext> ctx, NtfsContext::Open(std::move(source), size));
  return std::unique_ptr<Volume>(new ntfsVolume(std::move(ctx), std::move(partition)));
}

}  // namespace kv::spyglass::diskimage
