/*
 * Puts whole files on disk durably and reads short text back. AtomicWrite and AtomicCreate take
 * the same path: make the parent folder, let WriteTemp build a finished file beside the target,
 * move it into place, then flush the folder. They differ only in whether the move may replace.
 * WriteExclusive writes directly under the final name instead.
 */
#include "internal/appdata/files.h"

#include "internal/base/random.h"

namespace kv::appdata {
namespace {

// Temporary names are drawn at random; a clash only costs another draw, and a file
// system that refuses every name still ends the loop.
constexpr int kTempAttempts = 100;

// The temporary file goes into this folder because a rename cannot cross file systems. "a/b" gives
// "a", "/x" gives "/" rather than an empty string, and a bare "x" gives ".".
std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `bytes` to a new temporary file in `dir` with `permission`, flushed and
// closed. Returns its path; on failure nothing remains.
Result<std::string> WriteTemp(const std::string& dir, ByteView bytes, int permission,
                              platform::FileSystem& fs) {
  std::string tmp;
  std::unique_ptr<platform::WritableFile> file;
  for (int attempt = 0;; ++attempt) {
    tmp = dir + "/" + kTempPrefix + std::to_string(RandomUint64() % 10000000000ULL);
    // The file starts with 0600 and gets its wanted mode before the first byte is written, so
    // content never sits under a wider mode than requested.
    auto created = fs.CreateExclusive(tmp, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    // Only a name clash draws again. The hundredth clash has attempt 99, and its file-exists error
    // is returned.
    if (!IsExist(created.error()) || attempt + 1 == kTempAttempts) return created.error();
  }
  Result<> first = file->SetPermission(permission);
  if (first) first = file->Write(bytes);
  if (first) first = file->Flush();
  // Close runs even after a failed step, but its error counts only when nothing failed before: if
  // Write and Close both fail, the Write error is returned.
  Result<> closed = file->Close();
  if (first && !closed) first = closed;
  if (!first) {
    (void)fs.Remove(tmp);
    return first.error();
  }
  return tmp;
}

}  // namespace

Result<> AtomicWrite(const std::string& path, ByteView bytes, int permission) {
  return AtomicWrite(path, bytes, permission, platform::LocalFileSystem());
}

Result<> AtomicWrite(const std::string& path, ByteView bytes, int permission,
                     platform::FileSystem& fs) {
  const std::string dir = Parent(path);
  KV_TRY(fs.MakeFolders(dir, 0700));
  KV_ASSIGN_OR_RETURN(std::string tmp, WriteTemp(dir, bytes, permission, fs));
  if (auto renamed = fs.Rename(tmp, path); !renamed) {
    (void)fs.Remove(tmp);
    return renamed;
  }
  return fs.FlushFolder(dir);
}

Result<> AtomicCreate(const std::string& path, ByteView bytes, int permission) {
  return AtomicCreate(path, bytes, permission, platform::LocalFileSystem());
}

Result<> AtomicCreate(const std::string& path, ByteView bytes, int permission,
                      platform::FileSystem& fs) {
  const std::string dir = Parent(path);
  KV_TRY(fs.MakeFolders(dir, 0700));
  KV_ASSIGN_OR_RETURN(std::string tmp, WriteTemp(dir, bytes, permission, fs));
  // The move itself decides whether the target exists, so a file that appears while the bytes are
  // being written is still kept.
  if (auto moved = fs.RenameNoReplace(tmp, path); !moved) {
    (void)fs.Remove(tmp);
    return moved;
  }
  return fs.FlushFolder(dir);
}

Result<> WriteExclusive(const std::string& path, ByteView bytes, int permission) {
  return WriteExclusive(path, bytes, permission, platform::LocalFileSystem());
}

Result<> WriteExclusive(const std::string& path, ByteView bytes, int permission,
                        platform::FileSystem& fs) {
  const std::string dir = Parent(path);
  KV_TRY(fs.MakeFolders(dir, 0700));
  KV_ASSIGN_OR_RETURN(auto file, fs.CreateExclusive(path, permission));
  Result<> first = file->Write(bytes);
  if (first) first = file->Flush();
  Result<> closed = file->Close();
  if (first && !closed) first = closed;
  // The file keeps its final name here, so a second call for the same path fails with the
  // file-exists error until it is removed.
  if (!first) return first;
  return fs.FlushFolder(dir);
}

Result<std::string> ReadTrimmed(const std::string& path) {
  return ReadTrimmed(path, platform::LocalFileSystem());
}

Result<std::string> ReadTrimmed(const std::string& path, platform::FileSystem& fs) {
  KV_ASSIGN_OR_RETURN(Bytes data, fs.ReadFile(path));
  std::string text(AsString(data));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return Error("empty file");
  return text;
}

}  // namespace kv::appdata
