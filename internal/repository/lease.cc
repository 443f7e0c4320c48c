#include "internal/repository/lease.h"

#include <fcntl.h>

#include "internal/platform/file_lock.h"
#include "internal/repository/tree.h"

namespace kv::repository {

Result<> lockActivityFile(int fd, bool exclusive) {
  std::uint32_t flags = platform::LOCKFILE_FAIL_IMMEDIATELY;
  if (exclusive) flags |= platform::LOCKFILE_EXCLUSIVE_LOCK;
  auto locked = platform::LockFileEx(fd, flags, /*offset=*/0, /*length=*/1);
  if (!locked) {
    if (platform::IsLockViolation(locked.error())) return Error(ErrRepositoryBusy);
    return locked.error();
  }
  return {};
}

Result<Lease> acquireActivityLease(const std::string& root, bool exclusive) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(InfoPath(root), O_RDONLY));
  // On failure the handle closes on the way out.
  KV_TRY_CTX(lockActivityFile(fd.get(), exclusive), "repository activity lock");
  return Lease(std::move(fd));
}

Result<Lease> AcquireBackupLease(const std::string& root) {
  return acquireActivityLease(root, /*exclusive=*/false);
}

Result<Lease> AcquireMaintenanceLease(const std::string& root) {
  return acquireActivityLease(root, /*exclusive=*/true);
}

}  // namespace kv::repository
