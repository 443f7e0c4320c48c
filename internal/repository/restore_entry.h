#pragma once

// Writing one catalog entry back to disk as a new file or folder.

#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/platform/fs/file_system.h"
#include "internal/repository/catalog_rows.h"

namespace kv::repository {

// What Reader::RestoreEntry writes.
struct RestoreRequest {
  // The row to restore, with its chunks in ordinal order.
  FileEntry Entry;
  // The native path of the file or folder to create. Nothing outside it and its
  // missing parent folders is written.
  std::string Target;
  // Have the object store check each object's keyed ID while reading.
  bool Verify = false;
  // Flush the file to stable storage before closing it.
  bool Sync = false;
  // Asked before work starts, before each chunk and before the flush; a token
  // without a stop source never reports a stop.
  std::stop_token Context;
};

// The folders that restores have created already, so that a run of restores into
// one tree creates each parent once. Safe for concurrent lookups and insertions.
class CreatedFolders {
 public:
  bool Contains(const std::string& folder) const;
  void Insert(const std::string& folder);

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> folders_;  // Guarded by mu_.
};

// Makes sure that native folder `folder` exists: an empty path or "." needs
// nothing, nor does a folder that `created` (may be null) already holds.
// Otherwise creates it with its missing parents and `permission` (an existing
// folder is fine) and records it in `created`. A creation failure is returned.
Result<> ensureDir(CreatedFolders* created, const std::string& folder, int permission,
                   platform::FileSystem& fs = platform::LocalFileSystem());

}  // namespace kv::repository
