#include "internal/spyglass/diskimage/ntfs_volume.h"

#include <tsk/libtsk.h>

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
#include "internal/spyglass/diskimage/path_names.h"

namespace kv::spyglass::diskimage {
namespace {

constexpr std::uint64_t kRootRecord = 5;
// Name tables of searched folders: at most this many folders and names.
constexpr std::size_t kNtfsNameFolders = 8;
constexpr std::size_t kNtfsNameLimit = 1 << 18;

Error TskError(const std::string& context) {
  const char* text = tsk_error_get();
  std::string message = text != nullptr && *text != '\0' ? text : "unknown error";
  tsk_error_reset();
  return Error(context + ": " + message);
}

Error Corrupt(const std::string& what) { return Error(ErrCorrupt, "corrupt NTFS " + what); }

// The image handed to the library: its header first, then our byte source.
struct TskImage {
  TSK_IMG_INFO info;
  ReaderAt* reader;
};

ssize_t ReadImage(TSK_IMG_INFO* img, TSK_OFF_T offset, char* buf, size_t len) {
  auto* self = reinterpret_cast<TskImage*>(img);
  ReadAtResult r = self->reader->ReadAt(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf), len), offset);
  if (r.error && !r.eof() && r.count == 0) {
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("%s", r.error->message().c_str());
    return -1;
  }
  return static_cast<ssize_t>(r.count);
}

void CloseImage(TSK_IMG_INFO*) {}
void StatImage(TSK_IMG_INFO*, FILE*) {}

// The library's image and file system over one byte source; closed when the
// volume and every open file are done with it.
class NtfsContext {
 public:
  static Result<std::shared_ptr<NtfsContext>> Open(ImageSource source, std::int64_t size) {
    std::shared_ptr<NtfsContext> ctx(new NtfsContext(std::move(source)));
    ctx->image_ = static_cast<TskImage*>(std::calloc(1, sizeof(TskImage)));
    if (ctx->image_ == nullptr) return Error("out of memory");
    ctx->image_->reader = ctx->source_.reader.get();
    tsk_error_reset();
    if (tsk_img_open_external(ctx->image_, size, 512, ReadImage, CloseImage, StatImage) == nullptr) {
      return TskError("open image");
    }
    ctx->image_open_ = true;
    ctx->fs_ = tsk_fs_open_img(&ctx->image_->info, 0, TSK_FS_TYPE_NTFS);
    if (ctx->fs_ == nullptr) return TskError("open file system");
    return ctx;
  }

  ~NtfsContext() {
    if (fs_ != nullptr) tsk_fs_close(fs_);
    if (image_open_) tsk_img_close(&image_->info);
    std::free(image_);
  }

  TSK_FS_INFO* fs() const { return fs_; }
  std::uint32_t cluster_size() const { return fs_->block_size; }

 private:
  explicit NtfsContext(ImageSource source) : source_(std::move(source)) {}
  ImageSource source_;
  TskImage* image_ = nullptr;
  bool image_open_ = false;
  TSK_FS_INFO* fs_ = nullptr;
};

// One open file record; keeps the library's context alive.
struct Record {
  std::shared_ptr<NtfsContext> ctx;
  TSK_FS_FILE* file = nullptr;
  std::uint64_t number = 0;
  bool is_dir = false;

  Record(std::shared_ptr<NtfsContext> c, TSK_FS_FILE* f) : ctx(std::move(c)), file(f) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { tsk_fs_file_close(file); }

  // The attributes of the record, in the library's order.
  template <class F>
  void ForEachAttr(F&& f) const {
    const int n = tsk_fs_file_attr_getsize(file);
    for (int i = 0; i < n; ++i) {
      const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
      if (a != nullptr) f(*a);
    }
  }
};
using RecordPtr = std::shared_ptr<Record>;

// The bits of one of the library's enum fields; damaged metadata can store
// values that are no member of the enum.
template <class E>
std::uint32_t Raw(const E& field) {
  static_assert(sizeof(E) == sizeof(std::uint32_t));
  std::uint32_t v = 0;
  std::memcpy(&v, &field, sizeof v);
  return v;
}
std::uint32_t AttrType(const TSK_FS_ATTR& a) { return Raw(a.type); }

bool NameIs(const TSK_FS_ATTR& a, const char* name) {
  return a.name != nullptr && std::strcmp(a.name, name) == 0;
}
bool Unnamed(const TSK_FS_ATTR& a) { return a.name == nullptr || a.name[0] == '\0'; }

// The value of a resident attribute, bounded by its buffer.
Result<ByteView> ResidentValue(const TSK_FS_ATTR& a) {
  if ((Raw(a.flags) & TSK_FS_ATTR_RES) == 0 || a.rd.buf == nullptr || a.size < 0 ||
      static_cast<std::uint64_t>(a.size) > a.rd.buf_size) {
    return Corrupt("attribute: not resident");
  }
  return ByteView(a.rd.buf, static_cast<std::size_t>(a.size));
}

Result<RecordPtr> OpenRecord(const std::shared_ptr<NtfsContext>& ctx, std::uint64_t number) {
  tsk_error_reset();
  TSK_FS_FILE* f = tsk_fs_file_open_meta(ctx->fs(), nullptr, number);
  if (f == nullptr) return TskError("file record " + std::to_string(number));
  auto rec = std::make_shared<Record>(ctx, f);
  if (f->meta == nullptr || (Raw(f->meta->flags) & TSK_FS_META_FLAG_ALLOC) == 0) {
    return Corrupt("file record " + std::to_string(number) + ": not in use");
  }
  rec->number = number;
  rec->is_dir = Raw(f->meta->type) == TSK_FS_META_TYPE_DIR;
  return rec;
}

std::vector<FileName> RecordNames(const Record& rec) {
  std::vector<FileName> names;
  rec.ForEachAttr([&](const TSK_FS_ATTR& a) {
    if (AttrType(a) != TSK_FS_ATTR_TYPE_NTFS_FNAME) return;
    auto value = ResidentValue(a);
    if (!value) return;
    auto fn = ParseFileName(*value);
    if (fn) names.push_back(std::move(*fn));
  });
  return names;
}

std::vector<StreamInfo> RecordStreams(const Record& rec, const std::string& base) {
  std::vector<StreamInfo> streams;
  const TSK_FS_META* meta = rec.file->meta;
  const Time mtime = Time::FromUnix(meta->mtime, meta->mtime_nano);
  if (rec.is_dir) streams.push_back({base, 0, true, mtime});
  rec.ForEachAttr([&](const TSK_FS_ATTR& a) {
    if (AttrType(a) != TSK_FS_ATTR_TYPE_NTFS_DATA) return;
    streams.push_back({Unnamed(a) ? base : base + ":" + a.name, a.size, false, mtime});
  });
  return streams;
}

// Walks the $I30 index of folder `dir` in index order.
Result<> WalkFolder(const Record& dir, const std::function<bool(const IndexEntry&)>& visit) {
  const TSK_FS_ATTR* root = nullptr;
  const TSK_FS_ATTR* alloc = nullptr;
  dir.ForEachAttr([&](const TSK_FS_ATTR& a) {
    if (!NameIs(a, "$I30")) return;
    if (AttrType(a) == TSK_FS_ATTR_TYPE_NTFS_IDXROOT && root == nullptr) root = &a;
    if (AttrType(a) == TSK_FS_ATTR_TYPE_NTFS_IDXALLOC && alloc == nullptr) alloc = &a;
  });
  if (root == nullptr) return Corrupt("folder: no $I30 index root");
  KV_ASSIGN_OR_RETURN(ByteView value, ResidentValue(*root));
  KV_ASSIGN_OR_RETURN(IndexRoot index, ParseIndexRoot(value));
  const std::uint32_t record_size = index.record_size;
  IndexRecordReader read;
  if (alloc != nullptr) {
    if (record_size < 512 || record_size > 65536 || (record_size & (record_size - 1)) != 0) {
      return Corrupt("index root: bad index record size");
    }
    const std::uint64_t cluster = dir.ctx->cluster_size();
    const std::uint64_t vcn_size = record_size >= cluster ? cluster : 512;
    const std::uint64_t alloc_size = alloc->size < 0 ? 0 : static_cast<std::uint64_t>(alloc->size);
    read = [alloc, record_size, vcn_size, alloc_size](std::uint64_t vcn) -> Result<Bytes> {
      if (vcn >= alloc_size / vcn_size || vcn * vcn_size + record_size > alloc_size) {
        return Corrupt("index: node outside the index allocation");
      }
      Bytes record(record_size);
      tsk_error_reset();
      const ssize_t n = tsk_fs_attr_read(alloc, static_cast<TSK_OFF_T>(vcn * vcn_size),
                                         reinterpret_cast<char*>(record.data()), record.size(),
                                         TSK_FS_FILE_READ_FLAG_NONE);
      if (n < 0) return TskError("read index record");
      if (static_cast<std::size_t>(n) != record.size()) return Corrupt("index: short index record");
      return record;
    };
  }
  return WalkIndex(index, read, visit);
}

class NtfsFileStream final : public FileStream {
 public:
  NtfsFileStream(RecordPtr rec, const TSK_FS_ATTR* attr, std::int64_t size)
      : rec_(std::move(rec)), attr_(attr), size_(size) {}

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0) return {0, Error(std::make_error_code(std::errc::invalid_argument), "negative offset")};
    if (!rec_) return {0, Error("read: file is closed")};
    if (offset >= size_) return {0, Error(ErrEOF)};
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset));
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
  ntfsVolume(std::shared_ptr<NtfsContext> ctx, std::shared_ptr<repository::PartitionReaderAt> partition)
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
      if (skipImageEntryName(name) ||
          (ie.file_name.flags & (kNtfsAttrHidden | kNtfsAttrSystem)) != 0) {
        return true;
      }
      const EntryMetadata meta = ntfsEntryMetadata(name, streams);
      Entry e{name, childPath(p, name), meta.size, meta.is_dir, meta.modified_at};
      if (meta.is_dir) paths_[ToLower(e.path)] = number;
      entries.push_back(std::move(e));
      return true;
    }));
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
      while (!names_order_.empty() &&
             (names_order_.size() >= kNtfsNameFolders || names_total_ + folder.size() > kNtfsNameLimit)) {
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
