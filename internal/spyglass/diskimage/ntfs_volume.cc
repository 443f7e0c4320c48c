#include "internal/spyglass/diskimage/ntfs_volume.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/eof.h"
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

class NtfsFileStream final : public FileStream {
 public:
  NtfsFileStream(RecordPtr rec, const TSK_FS_ATTR* attr, std::int64_t size)
      : rec_(std::move(rec)), attr_(attr), size_(size) {}

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0)
      return {0, Error(std::make_error_code(std::errc::invalid_argument), "negative offset")};
    if (!rec_) return {0, Error("read: file is closed")};
    if (offset >= size_) return {0, Error(ErrEOF)};
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset));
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
  RecordPtr rec_;
  const TSK_FS_ATTR* attr_;
  const std::int64_t size_;
};

class ntfsVolume final : public Volume {
 public:
  ntfsVolume(std::shared_ptr<NtfsContext> ctx,
             std::shared_ptr<repository::PartitionReaderAt> partition)
      : ctx_(std::move(ctx)), partition_(std::move(partition)) {}
  ~ntfsVolume() override { (void)Close(); }

  std::string Type() const override { return "ntfs"; }

  Result<> Close() override {
    std::lock_guard lock(mu_);
    if (!ctx_) return {};
    paths_.clear();
    names_.clear();
    names_order_.clear();
    names_total_ = 0;
    lists_.clear();
    list_order_.clear();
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
    KV_ASSIGN_OR_RETURN(RecordPtr dir, Resolve(p));
    if (!dir->is_dir) return Error(ErrNotDirectory);
    std::vector<Entry> entries;
    std::unordered_set<std::uint64_t> met;
    KV_TRY(WalkFolder(*dir, [&](const IndexEntry& ie) {
      const std::uint64_t number = ie.file_ref & kNtfsRefMask;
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
      entries.push_back(std::move(e));
      return true;
    }));
    return entries;
  }

  Result<OpenedFile> Open(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    std::lock_guard lock(mu_);
    KV_TRY(Usable());
    KV_ASSIGN_OR_RETURN(RecordPtr rec, Resolve(p));
    if (rec->is_dir) return Error(ErrIsDirectory);
    const TSK_FS_ATTR* data = nullptr;
    rec->ForEachAttr([&](const TSK_FS_ATTR& a) {
      if (data == nullptr && AttrType(a) == TSK_FS_ATTR_TYPE_NTFS_DATA && Unnamed(a)) data = &a;
    });
    if (data == nullptr) return Error(ErrCorrupt, "corrupt NTFS file: no data stream");
    const std::int64_t size = data->size < 0 ? 0 : data->size;
    return OpenedFile{std::make_unique<NtfsFileStream>(rec, data, size), size};
  }

 private:
  Result<> Usable() const {
    if (!ctx_) return Error("NTFS volume is closed");
    return {};
  }

  // The file record of normalised path `p`, through the path table of record
  // numbers (records are opened again when needed, so the table stays small).
  // Holds mu_.
  Result<RecordPtr> Resolve(const std::string& p) {
    if (auto it = paths_.find(ToLower(p)); it != paths_.end()) {
      ++path_hits_;
      return OpenRecord(ctx_, it->second);
    }
    ++path_misses_;
    KV_ASSIGN_OR_RETURN(RecordPtr cur, OpenRecord(ctx_, kRootRecord));
    paths_["."] = kRootRecord;
    std::uint64_t number = kRootRecord;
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
      if (!cur) {
        KV_ASSIGN_OR_RETURN(cur, OpenRecord(ctx_, number));
      }
      KV_ASSIGN_OR_RETURN(cur, Lookup(*cur, part, prefix));
      number = cur->number;
      paths_[key] = number;
    }
    if (!cur) return OpenRecord(ctx_, number);
    return cur;
  }

  // The record named `name` (ignoring case) in folder `dir`. The names of the
  // last few folders searched are kept, so that opening many files of one
  // folder walks its index once.
  Result<RecordPtr> Lookup(const Record& dir, const std::string& name, const std::string& path) {
    if (!dir.is_dir) return Error(ErrNotDirectory);
    auto it = names_.find(dir.number);
    if (it == names_.end()) {
      FolderNames folder;
      KV_TRY(WalkFolder(dir, [&](const IndexEntry& ie) {
        const std::uint64_t number = ie.file_ref & kNtfsRefMask;
        if (number != 0 && number != dir.number) {
          folder.emplace(FoldCase(trimName(ie.file_name.name)), number);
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
      names_order_.push_back(dir.number);
      it = names_.emplace(dir.number, std::move(folder)).first;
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
};

}  // namespace

Result<std::unique_ptr<Volume>> openNtfs(ImageSource source, std::int64_t size) {
  auto partition = source.partition;
  KV_ASSIGN_OR_RETURN(std::shared_ptr<NtfsContext> ctx, NtfsContext::Open(std::move(source), size));
  return std::unique_ptr<Volume>(new ntfsVolume(std::move(ctx), std::move(partition)));
}

}  // namespace kv::spyglass::diskimage
