/*
 * Maps the Windows style lock calls onto open file description locks of fcntl(2), which cover a
 * byte range and conflict between descriptors opened separately, even inside one process.
 */
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "internal/platform/core/win32.h"
#include "internal/platform/fs/file_lock.h"

namespace kv::platform {
namespace {

struct flock Range(short type, std::uint64_t offset, std::uint64_t length) {
  // The empty braces also zero l_pid; the F_OFD commands fail with EINVAL when it is not zero.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  return lock;
}

}  // namespace

Result<> LockFileEx(int fd, std::uint32_t flags, std::uint64_t offset, std::uint64_t length) {
  struct flock lock = Range((flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK, offset, length);
  const int cmd = (flags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW;
  while (::fcntl(fd, cmd, &lock) != 0) {
    if (errno == EINTR) continue;
    // POSIX lets fcntl report a conflicting lock with either value, so both become the one code
    // that IsLockViolation looks for.
    if (errno == EAGAIN || errno == EACCES) return Win32Error(ERROR_LOCK_VIOLATION);
    return Error::FromErrno(errno, "LockFileEx");
  }
  return {};
}

Result<> UnlockFileEx(int fd, std::uint64_t offset, std::uint64_t length) {
  struct flock lock = Range(F_UNLCK, offset, length);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return Error::FromErrno(errno, "UnlockFileEx");
  return {};
}

bool IsLockViolation(const Error& err) { return err.Has(Win32Code(ERROR_LOCK_VIOLATION)); }

}  // namespace kv::platform
