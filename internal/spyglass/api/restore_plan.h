#pragma once

// Restore plans of the host: which catalog rows or partition-image entries a
// restore request selects, and where each lands below the destination.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/reader_at.h"
#include "internal/base/time.h"
#include "internal/repository/catalog_rows.h"
#include "internal/spyglass/transfer/plan.h"

namespace kv::spyglass::api {

inline constexpr char kInvalidConflict[] = "conflict must be error, skip, rename, or overwrite";
inline constexpr char kEntryEscapes[] = "backup entry escapes restore destination";
inline constexpr char kInvalidImagePath[] = "invalid image path";
inline constexpr char kImagePathEscapes[] = "image path escapes destination";
// A catalog restore that selects a partition image: images are restored file by
// file through their file systems.
inline constexpr char kPartitionRowRefused[] =
    "パーティションイメージはカタログから復元できません。イメージ内のファイルを選んでください";

// The empty text, "error", "skip", "rename" and "overwrite" pass; anything else
// fails with kInvalidConflict.
Result<> normalizeConflict(std::string_view conflict);

// `paths` in order, then `path`, each trimmed and cleaned as a relative path
// ("\" read as "/", one leading "/" dropped; ".", ".." and climbing paths become
// empty); empty results and exact repeats dropped.
std::vector<std::string> restorePathList(const std::string& path,
                                         const std::vector<std::string>& paths);

// A catalog row and the requested path that selected it.
struct restorePick {
  repository::FileEntry entry;
  std::string requested;
};

// The rows whose path ("\" read as "/") equals a requested path or lies below it,
// requested paths in order and rows in catalog order, each row once.
std::vector<restorePick> collectRestorePicks(const std::vector<repository::FileEntry>& rows,
                                             const std::vector<std::string>& paths);

// The relative destination of row path `entry` selected by `requested` (both in
// "/" form): the last element of `requested`, and below it the rest of `entry`.
// Empty when the result would not stay below the destination.
std::string restoreDestination(std::string_view requested, std::string_view entry);

// The plan of the picks: each row's last element in exact mode, else its
// relative destination; sizes, modes, times and attributes from the rows;
// "metadata_only" rows are folders. Fails with kPartitionRowRefused for a
// partition image, kEntryEscapes for a row without a destination, or the plan
// check's error (transfer::Plan::Validate).
Result<transfer::Plan> catalogRestorePlan(const std::vector<restorePick>& picks, bool exact);

// A path inside a partition file system, trimmed, "\" read as "/", one leading
// "/" dropped and cleaned; ".", ".." and climbing paths fail with
// kInvalidImagePath (the root cannot be restored as a whole).
Result<std::string> cleanImagePath(std::string_view path);

// The last element of `path` ("\" read as "/", one trailing "/" dropped).
std::string pathBase(std::string_view path);

// Where image entry `entry` lands below `root` when `requested` was asked for:
// the last element of `requested`, and below it the rest of `entry`. Errors of
// cleanImagePath, or kImagePathEscapes.
Result<std::string> imageRestorePath(std::string_view root, std::string_view requested,
                                     std::string_view entry);

// One file or folder inside a partition file system.
struct ImageItem {
  std::string name;
  std::string path;  // "/"-separated from the volume root
  std::int64_t size = 0;
  bool is_dir = false;
  Time modified_at;
};

// A file inside a partition file system, opened for reading.
struct ImageFileContent {
  std::unique_ptr<ReaderAt> content;
  std::int64_t size = 0;
};

// Files read together: their bytes one after another in one buffer, and for
// each file its bytes there or its error.
struct ImageFileBatch {
  std::shared_ptr<Bytes> buffer;
  std::vector<Result<ByteView>> files;
};

// The read-only file system inside one partition image, as an image restore sees
// it. Used by one request's thread.
class RestoreVolume {
 public:
  virtual ~RestoreVolume() = default;
  // Every entry of the folder at `path`, hidden and system ones included, folders
  // first; the volume's own metadata files are left out.
  virtual Result<std::vector<ImageItem>> ListAll(const std::string& path) = 0;
  // The content of the file at `path`; fails for a folder.
  virtual Result<ImageFileContent> Open(const std::string& path) = 0;
  // The whole content of each file at `paths`, or the error that Open or reading
  // the opened content gives. This form opens and reads them in turn; a volume
  // may read them together in the order their bytes lie.
  virtual ImageFileBatch ReadFiles(const std::vector<std::string>& paths);
  // Gives back what the volume decoded so far, for a volume that waits between
  // uses; later reads decode again what they need.
  virtual void DropCaches() {}
};

// `path` as one file when the volume opens it, else the folder itself followed by
// its whole content depth first, each folder right before its own content. The
// listing's error when it is neither.
Result<std::vector<ImageItem>> resolveImageItems(RestoreVolume& volume, const std::string& path);

// The plan of image entries: the last element in exact mode, else
// imageRestorePath; mode 0600 and no attributes for every item; then checked.
Result<transfer::Plan> imageRestorePlan(const std::vector<ImageItem>& entries,
                                        const std::string& requested, bool exact);

// The preflight reply: {"bytes", "directories", "files", "plan", "restore_token",
// "staged_restore": true}.
OrderedJson stagedPreflight(const transfer::Plan& plan, const std::string& token);

}  // namespace kv::spyglass::api
