#include "internal/repository/lease.h"

#include <fcntl.h>

#include "internal/platform/fs/file_lock.h"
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
  const std::string path = InfoPath(root);
  if (platform::OnServerShare(path)) {
    // The server decides the conflict; any other open failure is returned as is.
    auto held = platform::LeaseFile(path, exclusive);
    if (!held && platform::IsLockViolation(held.error())) {
      return Error(ErrRepositoryBusy).Wrap("repository activity lock");
    }
    if (!held) return held.error();
    return Lease(std::move(*held));
  }
  // An exclusive lock needs a handle open for writing.
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, exclusive ? O_RDWR : O_RDONLY));
  // On failure the handle closes on the way out.
  KV_TRY_CTX(lockActivityFile(fd.get(), exclusive), "repository activity lock");
  return Lease(platform::HeldLock(std::move(fd)));
}

Result<Lease> AcquireBackupLease(const std::string& root) {
  return acquireActivityLease(root, /*exclusive=*/false);
}

Result<Lease> AcquireMaintenanceLease(const std::string& root) {
  return acquireActivityLease(root, /*exclusive=*/true);
}

}  // namespace kv::repository
