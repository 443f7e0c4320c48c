#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kv::platform {

// An open handle of a named mutex. Destroying it closes the handle; the mutex is
// gone once no handle of it is open in any process.
class MutexHandle {
 public:
  virtual ~MutexHandle() = default;
};

// What CreateMutexW gives: the handle, and whether the mutex existed already
// (GetLastError() == ERROR_ALREADY_EXISTS right after the call). When it existed,
// the handle refers to the existing mutex and callers that only test for a first
// instance close it at once.
struct CreatedMutex {
  std::unique_ptr<MutexHandle> handle;
  bool already_existed = false;
};

// Named mutexes of the logon session (CreateMutexW, not initially owned, without
// security attributes). Thread-safe. Consumers take a NamedMutexes& and default to
// LocalNamedMutexes().
class NamedMutexes {
 public:
  virtual ~NamedMutexes() = default;

  // Opens or creates the mutex `name`: "Local\NAME" or a bare "NAME" (both of the
  // session). A "Global\" name fails with ERROR_NOT_SUPPORTED; an empty NAME, or one
  // holding "\" or "/" or NUL, with ERROR_INVALID_NAME. A second open of a name that
  // is open, from this process or another, reports already_existed.
  virtual Result<CreatedMutex> CreateMutex(std::string_view name) = 0;
};

// The Linux stand-in: the mutex NAME is an exclusive flock(2) on the file
// "mutex-NAME.lock" in a private folder of the user, held by the first handle for
// its life; the lock goes with the process, so a crashed holder leaves nothing
// behind. The folder is "kelvora" under $XDG_RUNTIME_DIR when that is set to an
// absolute path, else "/tmp/kelvora-UID"; it is made with mode 0700 and must be a
// folder (not a link) owned by the user and closed to others, else CreateMutex
// fails with ERROR_ACCESS_DENIED.
NamedMutexes& LocalNamedMutexes();

// The stand-in with its lock files in `folder` (made with mode 0700 when missing),
// for tests.
std::unique_ptr<NamedMutexes> NewNamedMutexes(std::string folder);

}  // namespace kv::platform
