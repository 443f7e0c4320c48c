#include <sys/file.h>

#include <cerrno>
#include <string>

#include "internal/platform/file_lock.h"

namespace kv::platform {
namespace {

// A minimal "win32" category for the lock's one Windows code; the platform's
// full win32 category takes its place once the two are merged.
class LockWin32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    if (code == kErrorLockViolation) {
      return "The process cannot access the file because another process has locked a "
             "portion of the file.";
    }
    return "win32 error " + std::to_string(code);
  }
};

const std::error_category& LockCategory() {
  static const LockWin32Category category;
  return category;
}

}  // namespace

Result<> LockFileEx(int fd, std::uint32_t flags, std::uint64_t /*offset*/,
                    std::uint64_t /*length*/) {
  int op = (flags & LOCKFILE_EXCLUSIVE_LOCK) ? LOCK_EX : LOCK_SH;
  if (flags & LOCKFILE_FAIL_IMMEDIATELY) op |= LOCK_NB;
  while (flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      std::error_code code(kErrorLockViolation, LockCategory());
      return Error(code, code.message());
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
  return err.Has(std::error_code(kErrorLockViolation, LockCategory()));
}

}  // namespace kv::platform
