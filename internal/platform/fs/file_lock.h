#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace kv::platform {

// Flags of LockFileEx.
inline constexpr std::uint32_t LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr std::uint32_t LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// ERROR_LOCK_VIOLATION: another holder has a conflicting lock.
inline constexpr int kErrorLockViolation = 33;  // == ERROR_LOCK_VIOLATION of win32.h

// Locks `length` bytes at `offset` of the open file `fd`, shared unless `flags` has
// LOCKFILE_EXCLUSIVE_LOCK. With LOCKFILE_FAIL_IMMEDIATELY the call never waits and a
// conflicting lock fails with the win32 code ERROR_LOCK_VIOLATION (IsLockViolation);
// without it the call waits for the conflicting holder. Any number of shared locks
// coexist; an exclusive lock conflicts with every other lock, also with one held
// through another descriptor of the same process. The lock belongs to the open
// file: closing the descriptor (or the process ending) drops it.
//
// The Linux stand-in takes an open file description lock (fcntl F_OFD_SETLK) over
// the range: it conflicts between descriptors of one process too, is dropped when
// the last descriptor of the open file closes, and is sent to the server by kernel
// CIFS. An exclusive lock needs a descriptor opened for writing (else EBADF). A
// share reached through the FUSE client has no server-side locks: leases there go
// through LeaseFile (shared_file.h). Other failures are the system error.
// Thread-safe.
Result<> LockFileEx(int fd, std::uint32_t flags, std::uint64_t offset, std::uint64_t length);

// Drops the lock that LockFileEx took on `fd`.
Result<> UnlockFileEx(int fd, std::uint64_t offset, std::uint64_t length);

// True when `err` (or a cause) carries ERROR_LOCK_VIOLATION.
bool IsLockViolation(const Error& err);

}  // namespace kv::platform
