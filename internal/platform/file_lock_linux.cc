/*
 * Takes and drops advisory locks with flock(2), which knows only whole files, so the offset and
 * length arguments are unused and holders of different byte ranges still compete for one lock.
 */
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "internal/platform/file_lock.h"
#include "internal/platform/win32.h"

namespace kv::platform {
Result<> LockFileEx(int fd, std::uint32_t flags, std::uint64_t /*offset*/,
                    std::uint64_t /*length*/) {
  int op = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? LOCK_EX : LOCK_SH;
  if (flags & LOCKFILE_FAIL_IMMEDIATELY) op |= LOCK_NB;
  while (flock(fd, op) != 0) {
    // A signal can interrupt a waiting flock; that is no failure, so the same request is made
    // again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Win32Error(ERROR_LOCK_VIOLATION);
    }
    return Error::FromErrno(errno, "LockFileEx");
  }
  return {};
}

Result<> UnlockFileEx(int fd, std::uint64_t /*offset*/, std::uint64_t /*length*/) {
  if (flock(fd, LOCK_UN) != 0) return Error::FromErrno(errno, "UnlockFileEx");
  return {};
}

bool IsLockViolation(const Error& err) {
  return err.Has(Win32Code(ERROR_LOCK_VIOLATION));
}

}  // namespace kv::platform
