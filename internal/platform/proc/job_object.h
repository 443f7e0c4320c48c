#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/native_file.h"
#include "internal/platform/core/machine.h"

namespace kv::platform {

// Process creation flags (CreateProcessW).
inline constexpr std::uint32_t CREATE_SUSPENDED = 0x00000004;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
// Access rights of process and thread handles.
inline constexpr std::uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr std::uint32_t PROCESS_SET_QUOTA = 0x0100;
inline constexpr std::uint32_t THREAD_SUSPEND_RESUME = 0x0002;
// The extended limit that kills every process of a job when its last handle closes.
inline constexpr std::uint32_t JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;
// GetExitCodeProcess of a process that is still running.
inline constexpr std::uint32_t STILL_ACTIVE = 259;

// An anonymous pipe (CreatePipe). Both ends are close-on-exec, so that only the
// process they are handed to explicitly inherits them.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> CreatePipe();

// An open process (a process handle). Closing it (destruction) does not end the
// process. Thread-safe.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  virtual std::uint32_t ProcessId() const = 0;

  // Waits until the process has ended (true), or until `deadline` passes or `stop`
  // is requested (false) (WaitForSingleObject).
  virtual Result<bool> Wait(std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop = {}) = 0;

  // The exit code (GetExitCodeProcess): STILL_ACTIVE while the process runs; the code
  // given to TerminateProcess or TerminateJobObject for a process ended that way.
  virtual Result<std::uint32_t> GetExitCode() = 0;

  // Ends the process at once with `exit_code` (TerminateProcess). An ended process
  // is no error.
  virtual Result<> Terminate(std::uint32_t exit_code) = 0;
};

// An open thread (a thread handle).
class ThreadHandle {
 public:
  virtual ~ThreadHandle() = default;
  // Lowers the thread's suspend count and lets it run when it reaches zero
  // (ResumeThread); returns the previous count (0: the thread was not suspended).
  virtual Result<std::uint32_t> Resume() = 0;
};

// One thread of a system snapshot (THREADENTRY32).
struct ThreadEntry {
  std::uint32_t thread_id = 0;
  std::uint32_t owner_process_id = 0;
};

// The threads of the system at one moment (CreateToolhelp32Snapshot with
// TH32CS_SNAPTHREAD).
class ThreadSnapshot {
 public:
  virtual ~ThreadSnapshot() = default;
  // Thread32First on the first call, Thread32Next after it: the next entry, or
  // ERROR_NO_MORE_FILES after the last one.
  virtual Result<ThreadEntry> Next() = 0;
};

// A snapshot over a list of entries taken up front.
class ListedThreadSnapshot final : public ThreadSnapshot {
 public:
  explicit ListedThreadSnapshot(std::vector<ThreadEntry> entries) : entries_(std::move(entries)) {}
  Result<ThreadEntry> Next() override;

 private:
  std::vector<ThreadEntry> entries_;
  std::size_t next_ = 0;
};

// A job object: a set of processes that is limited and ended as a whole; a process
// assigned to it while suspended brings every process it later starts into it.
// Closing the job (Close or destruction) with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
// ends every process still in it, grandchildren included. Thread-safe.
class JobObject {
 public:
  virtual ~JobObject() = default;

  // Sets the extended limit flags (SetInformationJobObject with
  // JobObjectExtendedLimitInformation); JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE is the one
  // flag honoured, any other fails with ERROR_INVALID_PARAMETER.
  virtual Result<> SetExtendedLimit(std::uint32_t limit_flags) = 0;

  // Places `process` in the job (AssignProcessToJobObject). It must not have started
  // running its program yet for its children to follow it reliably.
  virtual Result<> AssignProcess(ProcessHandle& process) = 0;

  // Ends every process in the job with `exit_code` (TerminateJobObject).
  virtual Result<> Terminate(std::uint32_t exit_code) = 0;

  // The IDs of the live processes in the job (JobObjectBasicProcessIdList).
  virtual Result<std::vector<std::uint32_t>> ProcessIds() = 0;

  // Closes the job handle; with the kill-on-close limit its processes end first.
  // Closing again does nothing.
  virtual Result<> Close() = 0;
};

// What CreateProcessW is given.
struct ProcessStart {
  // The Windows path of the program file (lpApplicationName).
  std::string application_name;
  // The Windows command line; the program receives it split by CommandLineToArgv.
  std::string command_line;
  // The Windows path of the working folder; empty keeps the caller's.
  std::string current_directory;
  // The whole environment, one NAME=value text each.
  std::vector<std::string> environment;
  // CREATE_SUSPENDED and CREATE_NO_WINDOW.
  std::uint32_t creation_flags = 0;
  // STARTF_USESHOWWINDOW with SW_HIDE.
  bool hide_window = false;
  // Handles inherited as standard output and standard error (-1: the null device);
  // standard input is always the null device. The caller keeps and closes them.
  int stdout_handle = -1;
  int stderr_handle = -1;
};

// A process that CreateProcessW made: its handle and IDs.
struct CreatedProcess {
  std::unique_ptr<ProcessHandle> process;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

// The process and job facilities of the system. Consumers take a Processes& and
// default to LocalProcesses(). Thread-safe.
class Processes {
 public:
  virtual ~Processes() = default;

  // CreateJobObjectW of an unnamed job.
  virtual Result<std::unique_ptr<JobObject>> CreateJobObject() = 0;

  // CreateProcessW. A program file that does not exist fails with
  // ERROR_FILE_NOT_FOUND (or the path error of its folder), one that is not a program
  // with ERROR_BAD_EXE_FORMAT or ERROR_ACCESS_DENIED, a working folder that is not one
  // with ERROR_DIRECTORY. With CREATE_SUSPENDED the process does not run its program
  // until its main thread is resumed.
  virtual Result<CreatedProcess> CreateProcess(const ProcessStart& start) = 0;

  // OpenProcess of process `process_id` with `access`; an unknown process fails with
  // ERROR_INVALID_PARAMETER.
  virtual Result<std::unique_ptr<ProcessHandle>> OpenProcess(std::uint32_t access,
                                                             std::uint32_t process_id) = 0;

  // CreateToolhelp32Snapshot with TH32CS_SNAPTHREAD.
  virtual Result<std::unique_ptr<ThreadSnapshot>> SnapshotThreads() = 0;

  // OpenThread of thread `thread_id` with `access`; an unknown thread fails with
  // ERROR_INVALID_PARAMETER.
  virtual Result<std::unique_ptr<ThreadHandle>> OpenThread(std::uint32_t access,
                                                           std::uint32_t thread_id) = 0;
};

// How the Linux stand-in builds a job.
enum class JobMode {
  // A cgroup when one can be made, else a process group.
  kAuto,
  // A cgroup v2 leaf "kelvora/job-<pid>-<n>" under the process's own cgroup, ended
  // through cgroup.kill; creating the job fails when the leaf cannot be made.
  kCgroup,
  // A process group, ended by a signal to the group. This process becomes a child
  // subreaper, so that orphaned members are adopted and reaped here. The job holds
  // the group's members, the processes adopted here that left their group for a
  // session of their own (each counted for the open job whose first process
  // started last before it), and every descendant of these: a member that calls
  // setsid stays in the job, also once its parent has ended. (Which job an adopted
  // process came from is told by start times alone: a program that this process
  // starts outside any job and that daemonizes while a job runs is taken for one
  // of that job's, and so is an escaped process of an older job that starts after
  // a newer job did.)
  kProcessGroup,
};

// The process-wide Linux stand-in: Windows paths through CurrentMachine(), jobs in
// JobMode::kAuto. Processes are forked, wait suspended on a pipe when asked to, are
// placed in their job before they exec, and exec their program with the argument
// vector of CommandLineToArgv and the given environment; never through a shell.
// A process ended by a signal that no Terminate sent reports 128 plus the signal
// number as its exit code. Each process starts in a process group of its own (one
// created without CREATE_SUSPENDED may exec first and stay in the caller's) and
// without a terminal (CREATE_NO_WINDOW and hide_window need nothing more here), and
// is killed when the thread that created it ends (PR_SET_PDEATHSIG), so a caller
// keeps that thread alive while the process should run.
Processes& LocalProcesses();

// A stand-in that maps Windows paths through `machine` and builds jobs in `mode`.
std::unique_ptr<Processes> NewLocalProcesses(MachineDescription machine,
                                             JobMode mode = JobMode::kAuto);

}  // namespace kv::platform
