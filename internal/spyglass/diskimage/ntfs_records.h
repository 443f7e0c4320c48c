#pragma once

// File records of an NTFS volume read through the library over our byte source,
// and the walk of a folder's $I30 index.

#include <tsk/libtsk.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/spyglass/diskimage/ntfs_index.h"
#include "internal/spyglass/diskimage/ntfs_names.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

// The library's last error with `context` in front; resets it.
Error TskError(const std::string& context);

struct TskImage;

// The library's image and file system over one byte source; closed when the
// volume and every open file are done with it.
class NtfsContext {
 public:
  // Opens the image and its NTFS file system (never detected: always NTFS).
  static Result<std::shared_ptr<NtfsContext>> Open(ImageSource source, std::int64_t size);
  ~NtfsContext();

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
inline std::uint32_t AttrType(const TSK_FS_ATTR& a) { return Raw(a.type); }

bool NameIs(const TSK_FS_ATTR& a, const char* name);
bool Unnamed(const TSK_FS_ATTR& a);

// The record `number`; a record not in use is ErrCorrupt.
Result<RecordPtr> OpenRecord(const std::shared_ptr<NtfsContext>& ctx, std::uint64_t number);
// The record's own $FILE_NAME values (unreadable ones left out).
std::vector<FileName> RecordNames(const Record& rec);
// The record's data streams, the unnamed one under `base`.
std::vector<StreamInfo> RecordStreams(const Record& rec, const std::string& base);
// Walks the $I30 index of folder `dir` in index order.
Result<> WalkFolder(const Record& dir, const std::function<bool(const IndexEntry&)>& visit);

}  // namespace kv::spyglass::diskimage
