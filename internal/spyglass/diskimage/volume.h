#pragma once

// File systems inside partition images: NTFS and FAT12/16/32 volumes opened
// read-only over a random-access byte source, listed folder by folder and read
// file by file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/reader_at.h"
#include "internal/base/time.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/partition_image_reader.h"

namespace kv::spyglass::diskimage {

inline constexpr Sentinel ErrUnsupportedFilesystem{
    "unsupported partition filesystem (supported: NTFS, FAT12, FAT16, FAT32)"};
inline constexpr Sentinel ErrInvalidFilesystemPath{"invalid filesystem path"};
inline constexpr Sentinel ErrNotDirectory{"path is not a directory"};
inline constexpr Sentinel ErrIsDirectory{"path is a directory"};
// Structures of the file system that contradict themselves or point outside
// the volume (the text after ": " says which).
inline constexpr Sentinel ErrCorrupt{"corrupt filesystem"};
// A file or folder that the path names does not exist; the error also carries
// the not-exist system code, so IsNotFound() holds for it.
inline constexpr Sentinel ErrNotFound{"file does not exist"};
// "<path>: file does not exist".
Error NotFoundError(const std::string& path);

// One file or folder of a partition file system.
struct Entry {
  std::string name;
  // "/"-separated from the volume root, without a leading "/".
  std::string path;
  std::int64_t size = 0;
  bool is_dir = false;
  Time modified_at;

  bool operator==(const Entry&) const = default;
};

// A folder listing. An NTFS folder without visible entries gives no list at all
// (written as JSON null); a FAT one gives an empty list (written as []).
using Listing = std::optional<std::vector<Entry>>;

// Counters of a volume: the first four its own, the others the partition
// reader's statistics (all zero for FAT volumes and other byte sources).
struct Metrics {
  std::uint64_t list_calls = 0;
  std::uint64_t list_cache_hits = 0;
  std::uint64_t path_cache_hits = 0;
  std::uint64_t path_cache_misses = 0;
  repository::PartitionReadStats reader;

  bool operator==(const Metrics&) const = default;
};

// {"name", "path", "size", "is_dir", "modified_at"} (RFC 3339 with nanoseconds).
OrderedJson ToJson(const Entry& entry);
// An array of entries, or null.
OrderedJson ToJson(const Listing& listing);
// The fifteen counters: "list_calls", "list_cache_hits", "path_cache_hits",
// "path_cache_misses", then the partition reader's keys in order.
OrderedJson ToJson(const Metrics& metrics);

// The reply of an image folder listing: {"filesystem", "entries", "elapsed_ms",
// "metrics"}.
OrderedJson ImageEntriesJson(const std::string& filesystem, const Listing& entries,
                             std::int64_t elapsed_ms, const Metrics& metrics);

// The content of one file inside a volume: random access, or sequential through
// Read from offset 0. Reads may run while other threads use the volume. Stay
// usable until Close (or destruction), even after the volume is closed, as far
// as the byte source still answers.
class FileStream : public ReaderAt {
 public:
  // Reads the next bytes from the stream's own position and advances it; 0 at
  // the end.
  Result<std::size_t> Read(std::span<std::uint8_t> out);
  virtual Result<> Close() { return {}; }

 private:
  std::int64_t position_ = 0;
};

// Files read together: their bytes one after another in one buffer, and for
// each file its bytes there or its error.
struct FileBatch {
  std::shared_ptr<Bytes> buffer;
  std::vector<Result<ByteView>> files;
};

struct OpenedFile {
  std::unique_ptr<FileStream> stream;
  std::int64_t size = 0;
};

// An opened partition file system. NTFS volumes serialise their operations
// with a lock of their own and may be shared between threads; a FAT volume must
// be used by one thread at a time.
class Volume {
 public:
  virtual ~Volume() = default;

  // Releases the file system's caches and flushes the byte source (a partition
  // reader's catalog is closed). Later operations fail.
  virtual Result<> Close() = 0;

  // The visible entries of the folder at `path` ("", ".", "/" and "\" name the
  // root; "\" separates too), folders first, then by lower-cased name. Names that
  // begin with "$", hold ":", "/" or "\" and hidden or system entries are left
  // out. Errors: ErrInvalidFilesystemPath for a path above the root,
  // ErrNotDirectory for a file (NTFS), ErrNotFound, ErrCorrupt, read errors.
  virtual Result<Listing> List(const std::string& path) = 0;

  // Every entry of the folder at `path`, as List orders them, hidden and system
  // ones included: what a folder restore copies. Names that hold ":", "/" or "\"
  // stay out, and so do names that begin with "$" at the volume root (the file
  // system's own metadata). Not cached. Errors as List.
  virtual Result<std::vector<Entry>> ListAll(const std::string& path) = 0;

  // The counters; for NTFS the volume's own and the partition reader's.
  virtual diskimage::Metrics Metrics() = 0;

  // The content of the file at `path` and its size. ErrIsDirectory for a folder.
  virtual Result<OpenedFile> Open(const std::string& path) = 0;

  // "ntfs", "fat12", "fat16" or "fat32".
  virtual std::string Type() const = 0;

  // The whole content of each file at `paths`, or the error that opening it
  // (Open) or reading it through gives. This form opens and reads them one after
  // another; NTFS reads the bytes of plain data streams together, in the order
  // they lie in the partition (PartitionReaderAt::ReadRanges), so that files
  // scattered over the volume cost each chunk one decoding.
  virtual FileBatch ReadFiles(const std::vector<std::string>& paths);

  // Gives back the partition reader's decoded chunks, for a volume that waits
  // between uses; what the file system keeps of its own stays. Later reads decode
  // again what they need. Does nothing for other byte sources.
  virtual void DropCaches() {}
};

// Reads an opened file of `size` bytes through `stream` into `out` (at least
// `size` bytes); the count read.
Result<std::size_t> ReadWholeStream(FileStream& stream, std::int64_t size,
                                    std::span<std::uint8_t> out);

// A byte source of one partition: the reader, and for a partition image its
// statistics and flush.
struct ImageSource {
  std::shared_ptr<ReaderAt> reader;
  // Null for sources without statistics or flush.
  std::shared_ptr<repository::PartitionReaderAt> partition;

  static ImageSource Of(std::shared_ptr<ReaderAt> reader) { return {std::move(reader), nullptr}; }
  static ImageSource Of(std::shared_ptr<repository::PartitionReaderAt> partition) {
    return {partition, partition};
  }
};

// Detects the file system from the first sector of `source` (`size` bytes,
// image name `name`) and opens it: an NTFS boot sector ("NTFS    " at byte 3),
// else a FAT boot sector with 0x55 0xAA at byte 510 and "FAT32   " at byte 82 or
// "FAT16   " / "FAT12   " at byte 54. Errors: the read error of the first
// sector, ErrUnsupportedFilesystem, "open NTFS: ...", "open FAT image: ...",
// "open FAT filesystem: ...".
Result<std::unique_ptr<Volume>> OpenReader(ImageSource source, std::int64_t size,
                                           const std::string& name);

// The bound of the decoded-object cache of a volume that openVolume opens (one
// restore or one file read; the browse volume keeps the reader's default).
inline constexpr std::int64_t kOpenedVolumeCacheLimit = 40LL * 1024 * 1024;

// Opens the partition image of catalog row `row` under repository `root` with
// object key `object_key` through a full partition reader, recomputing every
// object's keyed identity when `verify` is set; its cache holds at most
// kOpenedVolumeCacheLimit bytes.
Result<std::unique_ptr<Volume>> openVolume(const std::string& root, ByteView object_key,
                                           bool verify, const repository::FileEntry& row);

// openVolume with verification: the view that image restores read from. The
// caller owns the volume and closes it.
Result<std::unique_ptr<Volume>> OpenVerified(const std::string& root, ByteView object_key,
                                             const repository::FileEntry& row);

// The part of `path` after its last "/" (trailing "/" ignored; "/" when the path
// is only slashes; "." when it is empty).
std::string imageBaseName(const std::string& path);

}  // namespace kv::spyglass::diskimage
