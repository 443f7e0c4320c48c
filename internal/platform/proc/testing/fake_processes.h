#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/proc/job_object.h"

namespace kv::platform::testing {

// What one fake process does once it runs (after its resume, or at once when it was
// not created suspended).
struct FakeProgram {
  // CreateProcess fails with this error instead of making the process.
  std::optional<Error> start_error;
  // Written to the standard output and standard error handles, in one piece each.
  std::string stdout_text;
  std::string stderr_text;
  // The exit code it ends with.
  std::uint32_t exit_code = 0;
  // It runs until a Terminate (of itself or its job) or the close of its job.
  bool runs_until_killed = false;
  // It hands its output handles to a "grandchild" that keeps them open until the
  // job is closed, as a program does that starts a child and exits.
  bool output_outlives_process = false;
};

// A scripted Processes for package tests. Each CreateProcess takes the next queued
// FakeProgram (a default one, exit code 0, when none is queued). Time passes at once:
// waiting for a process that runs until killed returns false without delay, as if
// the deadline had passed. Every call is recorded in `calls()` ("CreateJobObject",
// "SetExtendedLimit 8192", "CreateProcess", "OpenProcess 257 1001", "AssignProcess
// 1001", "SnapshotThreads", "OpenThread 2 1001", "ResumeThread", "TerminateJob 1",
// "TerminateProcess 1", "CloseJob"). Thread-safe.
class FakeProcesses final : public Processes {
 public:
  FakeProcesses();
  ~FakeProcesses() override;

  void AddProgram(FakeProgram program);

  // Faults: the named call fails with the error.
  struct Faults {
    std::optional<Error> create_job;
    std::optional<Error> set_limit;
    std::optional<Error> open_process;
    std::optional<Error> assign;
    std::optional<Error> snapshot;
    std::optional<Error> open_thread;
    std::optional<Error> resume;
    // The thread snapshot leaves out the main threads of the fake processes.
    bool hide_main_threads = false;
  };
  // Set before the calls they affect; not to be changed while a call runs.
  Faults& faults();

  std::vector<std::string> calls() const;
  // The ProcessStart of every CreateProcess that made a process, in order.
  std::vector<ProcessStart> starts() const;
  // The IDs of fake processes that have not ended.
  std::vector<std::uint32_t> running() const;

  Result<std::unique_ptr<JobObject>> CreateJobObject() override;
  Result<CreatedProcess> CreateProcess(const ProcessStart& start) override;
  Result<std::unique_ptr<ProcessHandle>> OpenProcess(std::uint32_t access,
                                                     std::uint32_t process_id) override;
  Result<std::unique_ptr<ThreadSnapshot>> SnapshotThreads() override;
  Result<std::unique_ptr<ThreadHandle>> OpenThread(std::uint32_t access,
                                                   std::uint32_t thread_id) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::platform::testing
