#pragma once

// Pieces shared by the Linux stand-ins of processes and job objects.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/native_file.h"
#include "internal/platform/proc/job_object.h"

namespace kv::platform::internal {

// What this process knows of one process that it created. Guarded by the lock of
// the child registry (ChildRegistryLock).
struct ChildState {
  pid_t pid = 0;
  // The parent's end of the channel the suspended child waits on; closed once resumed.
  UniqueFd resume;
  std::uint32_t suspend_count = 0;
  // The code of the Terminate call that ended it, when one did.
  std::optional<std::uint32_t> kill_code;
  // The wait status once reaped (by its handle or by a job's reaper).
  std::optional<int> wait_status;
};

// The lock of the registry and of every ChildState in it. Also held around every
// waitpid, so that a status reaped by a job's reaper is recorded before the
// process's own handle looks for it.
std::mutex& ChildRegistryLock();

// The state of child `pid`, or null. Needs the registry lock.
std::shared_ptr<ChildState> FindChildLocked(pid_t pid);

// The Windows exit code of a wait status: the exit status, or for a signal the code
// of the Terminate that sent it, else 128 plus the signal number.
std::uint32_t ExitCodeOfStatus(int status, const std::optional<std::uint32_t>& kill_code);

// Records `code` as the termination code of child `pid`, when it is one of ours.
void NoteKillCode(pid_t pid, std::uint32_t code);

// The process behind a handle of the stand-in, or -1 for a foreign handle.
pid_t PidOfHandle(ProcessHandle& handle);

// A job of the Linux stand-in in `mode` (kAuto tries a cgroup first).
Result<std::unique_ptr<JobObject>> NewJob(JobMode mode);

}  // namespace kv::platform::internal
