#include "internal/repository/new_file.h"

#include <fcntl.h>

#include "internal/base/native_file.h"

namespace kv::repository {

Result<> writeNewFile(const std::string& path, ByteView data, int permission) {
  KV_TRY(MakeDirs(ParentDir(path), 0700));
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, permission));
  Result<> first = WriteAll(fd.get(), data, path);
  if (first) first = SyncFd(fd.get(), path);
  Result<> closed = fd.Close();
  if (!first) return first;
  return closed;
}

Result<> syncFile(const std::string& path) {
  // Read-write: some file systems refuse to flush a descriptor opened for reading.
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDWR));
  Result<> flushed = SyncFd(fd.get(), path);
  Result<> closed = fd.Close();
  if (!flushed) return flushed;
  return closed;
}

}  // namespace kv::repository
