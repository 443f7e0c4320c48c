#include "internal/repository/restore_entry.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/base/native_file.h"
#include "internal/objectstore/id.h"
#include "internal/platform/fs/restore_staging.h"
#include "internal/repository/cancel.h"
#include "internal/repository/file_read.h"
#include "internal/repository/reader.h"
#include "internal/winattr/winattr.h"

namespace kv::repository {
namespace {

// The permission bits of a catalog mode. Type bits, and the set-user, set-group
// and sticky bits that a backup of another PC has no business handing out, are
// dropped.
int PermissionOf(std::uint32_t mode) { return static_cast<int>(mode & 0777); }

Result<> Cancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) return Error(contextCancelled);
  return {};
}

// Sets the Windows attributes of the native `path`. The attribute facility takes
// native paths in absolute form only, so a relative one is made absolute first.
Result<> SetAttributes(const std::string& path, std::uint32_t attributes,
                       platform::FileSystem& fs) {
  std::string native = path;
  if (native.empty() || native.front() != '/') {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return Error(ec, "SetFileAttributes " + path);
    native = absolute.string();
  }
  return winattr::Set(native, attributes, fs, platform::MachineDescription{});
}

// Writes the content of `entry` into `file`, one object at a time.
Result<> WriteContent(const objectstore::Store& store, const RestoreRequest& r,
                      platform::WritableFile& file) {
  const FileEntry& entry = r.Entry;
  if (entry.VersionType == kVersionSingleObject) {
    KV_ASSIGN_OR_RETURN(objectstore::ObjectID id, objectstore::ParseID(entry.ObjectID));
    KV_ASSIGN_OR_RETURN(Bytes content, store.Get(id, r.Verify));
    return file.Write(content);
  }
  for (const ChunkRef& chunk : entry.Chunks) {
    KV_TRY(Cancelled(r.Context));
    KV_ASSIGN_OR_RETURN(objectstore::ObjectID id, objectstore::ParseID(chunk.ObjectID));
    KV_ASSIGN_OR_RETURN(Bytes content, store.Get(id, r.Verify));
    if (chunk.LogicalSize < 0 || content.size() != static_cast<std::uint64_t>(chunk.LogicalSize)) {
      return Error(ErrChunkLogicalSizeMismatch);
    }
    KV_TRY(file.Write(content));
  }
  return {};
}

}  // namespace

bool CreatedFolders::Contains(const std::string& folder) const {
  std::lock_guard lock(mu_);
  return folders_.contains(folder);
}

void CreatedFolders::Insert(const std::string& folder) {
  std::lock_guard lock(mu_);
  folders_.insert(folder);
}

Result<> ensureDir(CreatedFolders* created, const std::string& folder, int permission,
                   platform::FileSystem& fs) {
  if (folder.empty() || folder == ".") return {};
  if (created != nullptr && created->Contains(folder)) return {};
  KV_TRY(fs.MakeFolders(folder, permission));
  if (created != nullptr) created->Insert(folder);
  return {};
}

Result<> Reader::RestoreEntry(const RestoreRequest& request) const {
  return restoreEntry(nullptr, request);
}

Result<> Reader::restoreEntry(CreatedFolders* created, const RestoreRequest& r,
                              platform::FileSystem& fs) const {
  KV_TRY(Cancelled(r.Context));
  const FileEntry& entry = r.Entry;
  const int permission = PermissionOf(entry.Mode);

  if (entry.VersionType == kVersionMetadataOnly) {
    KV_TRY(fs.MakeFolders(r.Target, permission));
    if (created != nullptr) created->Insert(r.Target);
    // A folder whose attributes cannot be set is still restored.
    (void)SetAttributes(r.Target, entry.Attributes, fs);
    return {};
  }

  KV_TRY(ensureDir(created, ParentDir(r.Target), 0700, fs));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file,
                      fs.CreateExclusive(r.Target, permission));

  // Everything up to a successful close removes the partial target again.
  auto fill = [&]() -> Result<> {
    KV_TRY(WriteContent(ObjectStoreForVerification(), r, *file));
    if (r.Sync) {
      KV_TRY(Cancelled(r.Context));
      KV_TRY(file->Flush());
    }
    return file->Close();
  };
  if (auto filled = fill(); !filled) {
    (void)file->Close();
    file.reset();
    (void)fs.Remove(r.Target);
    return filled.error();
  }
  file.reset();

  KV_TRY(platform::SetFileTimes(r.Target, entry.ModifiedAt));
  return SetAttributes(r.Target, entry.Attributes, fs);
}

}  // namespace kv::repository
