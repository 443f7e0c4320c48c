/*
 * Reads file records, their names and streams, and folder indexes of an NTFS volume through The
 * Sleuth Kit, with the image bytes supplied by a ReaderAt. NtfsContext::Open registers the read
 * callback and opens the file system over it; OpenRecord then hands out records that share the
 * context and so keep it open. The remaining functions go over a record's attributes, and
 * WalkFolder passes the index root and a record reader on to WalkIndex. Library failures are
 * turned into an Error by TskError, which also clears the library's stored error.
 */
#include "internal/spyglass/diskimage/ntfs_records.h"

#include "internal/base/eof.h"

namespace kv::spyglass::diskimage {
namespace {

Error Corrupt(const std::string& what) { return Error(ErrCorrupt, "corrupt NTFS " + what); }

// The value of a resident attribute, bounded by its buffer.
Result<ByteView> ResidentValue(const TSK_FS_ATTR& a) {
  // The negative test comes before the cast, which would turn -1 into a huge size. Bounding by
  // buf_size keeps the view inside the buffer when the stored size is damaged.
  if ((Raw(a.flags) & TSK_FS_ATTR_RES) == 0 || a.rd.buf == nullptr || a.size < 0 ||
      static_cast<std::uint64_t>(a.size) > a.rd.buf_size) {
    return Corrupt("attribute: not resident");
  }
  return ByteView(a.rd.buf, static_cast<std::size_t>(a.size));
}

}  // namespace

// The image handed to the library: its header first, then our byte source.
struct TskImage {
  // Has to stay the first member: the library hands back a TSK_IMG_INFO pointer, and ReadImage
  // casts it to the whole TskImage.
  TSK_IMG_INFO info;
  // Not owned; the context's source_ keeps it alive.
  ReaderAt* reader;
};

namespace {

ssize_t ReadImage(TSK_IMG_INFO* img, TSK_OFF_T offset, char* buf, size_t len) {
  auto* self = reinterpret_cast<TskImage*>(img);
  ReadAtResult r = self->reader->ReadAt(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf), len), offset);
  // Bytes that arrived along with an error are returned as a short read, and end of data with no
  // bytes returns 0. An error with nothing read is what becomes -1.
  if (r.error && !r.eof() && r.count == 0) {
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("%s", r.error->message().c_str());
    return -1;
  }
  return static_cast<ssize_t>(r.count);
}

// Frees nothing, because ~NtfsContext releases the image memory itself after closing it.
void CloseImage(TSK_IMG_INFO*) {}
void StatImage(TSK_IMG_INFO*, FILE*) {}

}  // namespace

Error TskError(const std::string& context) {
  const char* text = tsk_error_get();
  // The text is copied before the reset below, which clears the library's buffer.
  std::string message = text != nullptr && *text != '\0' ? text : "unknown error";
  tsk_error_reset();
  return Error(context + ": " + message);
}

bool NameIs(const TSK_FS_ATTR& a, const char* name) {
  return a.name != nullptr && std::strcmp(a.name, name) == 0;
}
bool Unnamed(const TSK_FS_ATTR& a) { return a.name == nullptr || a.name[0] == '\0'; }

Result<RecordPtr> OpenRecord(const std::shared_ptr<NtfsContext>& ctx, std::uint64_t number) {
  tsk_error_reset();
  TSK_FS_FILE* f = tsk_fs_file_open_meta(ctx->fs(), nullptr, number);
  if (f == nullptr) return TskError("file record " + std::to_string(number));
  // The record owns the file from here on, so the early return below closes it.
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
  // A folder gets an entry of size 0 even without a data stream, so its list is never empty.
  if (rec.is_dir) streams.push_back({base, 0, true, mtime});
  rec.ForEachAttr([&](const TSK_FS_ATTR& a) {
    if (AttrType(a) != TSK_FS_ATTR_TYPE_NTFS_DATA) return;
    // With base "a.txt", a stream named "ads" becomes "a.txt:ads"; ntfsEntryMetadata relies on the
    // colon to leave it out of the size.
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
  // Stays empty when the folder has no index allocation, as with a small folder whose entries all
  // fit in the root.
  IndexRecordReader read;
  if (alloc != nullptr) {
    // The last test accepts powers of two: 4096 & 4095 is 0, while 3000 & 2999 is not.
    if (record_size < 512 || record_size > 65536 || (record_size & (record_size - 1)) != 0) {
      return Corrupt("index root: bad index record size");
    }
    const std::uint64_t cluster = dir.ctx->cluster_size();
    // VCNs count clusters when a record fills at least one, else 512-byte units. With 4096-byte
    // clusters, VCN 2 lies at byte 8192 for 4096-byte records but at 1024 for 1024-byte ones.
    const std::uint64_t vcn_size = record_size >= cluster ? cluster : 512;
    const std::uint64_t alloc_size = alloc->size < 0 ? 0 : static_cast<std::uint64_t>(alloc->size);
    read = [alloc, record_size, vcn_size, alloc_size](std::uint64_t vcn) -> Result<Bytes> {
      // The division goes first so that the product cannot overflow. The second test wants the
      // whole record inside: with 1024-byte units, 4096-byte records and 8192 bytes, VCN 5 passes
      // the first but ends at 9216.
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

Result<std::shared_ptr<NtfsContext>> NtfsContext::Open(ImageSource source, std::int64_t size) {
  // From here each early return drops the last reference, and the destructor releases whatever was
  // opened so far.
  std::shared_ptr<NtfsContext> ctx(new NtfsContext(std::move(source)));
  ctx->image_ = static_cast<TskImage*>(std::calloc(1, sizeof(TskImage)));
  if (ctx->image_ == nullptr) return Error("out of memory");
  ctx->image_->reader = ctx->source_.reader.get();
  tsk_error_reset();
  if (tsk_img_open_external(ctx->image_, size, 512, ReadImage, CloseImage, StatImage) == nullptr) {
    return TskError("open image");
  }
  // Set only after success, so the destructor does not close an image that never opened.
  ctx->image_open_ = true;
  ctx->fs_ = tsk_fs_open_img(&ctx->image_->info, 0, TSK_FS_TYPE_NTFS);
  if (ctx->fs_ == nullptr) return TskError("open file system");
  return ctx;
}

NtfsContext::~NtfsContext() {
  // The file system reads through the image, so it closes first, and the memory holding the image
  // goes last.
  if (fs_ != nullptr) tsk_fs_close(fs_);
  if (image_open_) tsk_img_close(&image_->info);
  std::free(image_);
}

}  // namespace kv::spyglass::diskimage
