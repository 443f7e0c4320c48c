#pragma once

#include <string>

#include "internal/base/error.h"
#include <memory>

#include "internal/base/native_file.h"
#include "internal/platform/smb/shared_file.h"

namespace kv::repository {

// The activity lease cannot be taken: another backup, verification or maintenance
// holds a conflicting one.
inline constexpr Sentinel ErrRepositoryBusy{
    "バックアップまたはメンテナンスを実行中です。完了後に再実行してください"};

// A held activity lease: a non-blocking byte-range lock on the first byte of
// repository.json, bound to an open handle of that file (on a share that the
// FUSE client mounted, a server-side open whose sharing stands for the lock).
// Release() (or the destructor, or the process ending) drops it. Move-only.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::unique_ptr<platform::FileLease> held) : held_(std::move(held)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;

  // Closes the handle, which drops the lock; a close error is ignored. Safe to call
  // more than once.
  void Release() { held_.reset(); }
  bool held() const { return held_ != nullptr; }

 private:
  std::unique_ptr<platform::FileLease> held_;
};

// The shared lease, taken by backups and by the verification after a backup. Any
// number of shared leases coexist, across processes, PCs and within one process.
// The call never waits: a conflicting (exclusive) holder fails with
// "repository activity lock: " + ErrRepositoryBusy; another lock failure with
// "repository activity lock: " and the system error. A repository.json that cannot
// be opened (a missing one: IsNotFound) fails with the open error, not wrapped.
Result<Lease> AcquireBackupLease(const std::string& root);

// The exclusive lease, taken by maintenance (the clean-up of disposable files and
// garbage collection). Conflicts with every other lease, also with one held
// through another handle of the same process. Errors as AcquireBackupLease.
Result<Lease> AcquireMaintenanceLease(const std::string& root);

// The shared (exclusive = false) or exclusive lease on <root>/repository.json.
Result<Lease> acquireActivityLease(const std::string& root, bool exclusive);

// Locks the first byte of the open file `fd` without waiting; a conflict is
// ErrRepositoryBusy, anything else the system error (both unwrapped).
Result<> lockActivityFile(int fd, bool exclusive);

}  // namespace kv::repository
