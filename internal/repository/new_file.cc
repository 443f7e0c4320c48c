#include "internal/repository/new_file.h"

#include <fcntl.h>

#include "internal/base/native_file.h"
#include "internal/platform/smb/shared_file.h"

namespace kv::repository {

Result<> writeNewFile(const std::string& path, ByteView data, int permission) {
  KV_TRY(MakeDirs(ParentDir(path), 0700));
  if (platform::OnServerShare(path)) {
    // The share's client does not create exclusively on the server; the server
    // itself decides, and nobody opens the file before it is complete.
    KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file,
                        platform::CreateServerFile(path));
    Result<> first = file->Write(data);
    if (first) first = file->Flush();
    Result<> closed = file->Close();
    if (!first) return first;
    return closed;
  }
  KV_ASSIGN_OR_RETURN(UniqueFd fd,
                      OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, permission));
  Result<> first = WriteAll(fd.get(), data, path);
  if (first) first = SyncFd(fd.get(), path);
  Result<> closed = fd.Close();
  if (!first) return first;
  return closed;
}

Result<> syncFile(const std::string& path) {
  // Read-write: some file systems refuse to flush a descriptor opened for reading.
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDWR | O_NOFOLLOW));
  Result<> flushed = SyncFd(fd.get(), path);
  Result<> closed = fd.Close();
  if (!flushed) return flushed;
  return closed;
}

}  // namespace kv::repository
