/*
 * Simulates processes, their threads and jobs in memory, so that process-handling code can be
 * tested without starting anything. FakeProcesses and the handles it gives out share one State,
 * whose mutex orders their calls. CreateProcess makes a record under a new ID; the program runs
 * there and then, or on Resume of its thread when it was created suspended. Running means writing
 * the scripted texts to duplicated handles and, unless the program waits to be killed, ending at
 * once. A job keeps no list: each record carries its job's index.
 */
#include "internal/platform/proc/testing/fake_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

// Records stay in State::procs after the process ends, so its exit code can still be read and its
// ID still opened.
struct FakeProc {
  std::uint32_t pid = 0;
  FakeProgram program;
  bool suspended = false;
  bool started = false;
  bool ended = false;
  std::uint32_t exit_code = STILL_ACTIVE;
  UniqueFd out, err;  // the process's copies of its output handles
  int job = -1;       // index of its job, or -1
};

struct FakeProcesses::State {
  mutable std::mutex mu;  // Guards everything below.
  std::condition_variable cv;
  std::deque<FakeProgram> programs;
  Faults faults;
  std::vector<std::string> calls;
  std::vector<ProcessStart> starts;
  std::map<std::uint32_t, FakeProc> procs;
  // IDs rise by one and are not reused. They start clear of 1 and 2, the owners SnapshotThreads
  // gives to its foreign threads.
  std::uint32_t next_pid = 1001;
  int next_job = 0;

  // Needs mu. Callers record before they look at a fault, so a call that is made to fail is in the
  // list too.
  void Call(std::string c) { calls.push_back(std::move(c)); }

  // Needs mu.
  void End(FakeProc& p, std::uint32_t code) {
    // The first end wins: a process that exited with 3 keeps 3 when its job is later terminated
    // with 1.
    if (p.ended) return;
    p.ended = true;
    p.exit_code = code;
    // Closing these copies is what lets a reader of an output pipe reach the end of the stream.
    if (!p.program.output_outlives_process) {
      (void)p.out.Close();
      (void)p.err.Close();
    }
    cv.notify_all();
  }

  // Needs mu. Runs the program of `p`: writes its output and, unless it runs until
  // killed, ends it.
  void Start(FakeProc& p) {
    p.started = true;
    auto put = [](UniqueFd& fd, const std::string& text) {
      std::size_t done = 0;
      while (fd.valid() && done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    };
    put(p.out, p.program.stdout_text);
    put(p.err, p.program.stderr_text);
    // Comes after both writes, since End may close the handles.
    if (!p.program.runs_until_killed) End(p, p.program.exit_code);
  }
};

namespace {

using State = FakeProcesses::State;

class FakeProcessHandle final : public ProcessHandle {
 public:
  FakeProcessHandle(std::shared_ptr<State> s, std::uint32_t pid) : s_(std::move(s)), pid_(pid) {}
  std::uint32_t ProcessId() const override { return pid_; }
  Result<bool> Wait(std::chrono::steady_clock::time_point, std::stop_token) override {
    std::lock_guard lock(s_->mu);
    // Finds an existing record: the ID came from CreateProcess or passed the check in OpenProcess,
    // and records are not erased.
    return s_->procs[pid_].ended;
  }
  Result<std::uint32_t> GetExitCode() override {
    std::lock_guard lock(s_->mu);
    return s_->procs[pid_].exit_code;
  }
  Result<> Terminate(std::uint32_t code) override {
    std::lock_guard lock(s_->mu);
    s_->Call("TerminateProcess " + std::to_string(code));
    s_->End(s_->procs[pid_], code);
    return {};
  }

 private:
  std::shared_ptr<State> s_;
  std::uint32_t pid_;
};

class FakeJob final : public JobObject {
 public:
  FakeJob(std::shared_ptr<State> s, int id) : s_(std::move(s)), id_(id) {}
  // Dropping the job counts as closing it, so the kill-on-close limit holds then too. After an
  // explicit Close this does nothing and records nothing.
  ~FakeJob() override { (void)Close(); }

  Result<> SetExtendedLimit(std::uint32_t flags) override {
    std::lock_guard lock(s_->mu);
    s_->Call("SetExtendedLimit " + std::to_string(flags));
    if (s_->faults.set_limit) return *s_->faults.set_limit;
    // Each call replaces the setting: 8192 (0x2000) has the bit and makes Close kill, 0 takes it
    // back.
    kill_on_close_ = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
    return {};
  }
  Result<> AssignProcess(ProcessHandle& process) override {
    std::lock_guard lock(s_->mu);
    // ProcessId of a FakeProcessHandle takes no lock; one that locked mu would deadlock here.
    s_->Call("AssignProcess " + std::to_string(process.ProcessId()));
    if (s_->faults.assign) return *s_->faults.assign;
    s_->procs[process.ProcessId()].job = id_;
    return {};
  }
  Result<> Terminate(std::uint32_t code) override {
    std::lock_guard lock(s_->mu);
    s_->Call("TerminateJob " + std::to_string(code));
    for (auto& [pid, p] : s_->procs) {
      if (p.job == id_) s_->End(p, code);
    }
    return {};
  }
  Result<std::vector<std::uint32_t>> ProcessIds() override {
    std::lock_guard lock(s_->mu);
    std::vector<std::uint32_t> ids;
    for (auto& [pid, p] : s_->procs) {
      if (p.job == id_ && !p.ended) ids.push_back(pid);
    }
    return ids;
  }
  Result<> Close() override {
    std::lock_guard lock(s_->mu);
    if (closed_) return {};
    closed_ = true;
    s_->Call("CloseJob");
    if (!kill_on_close_) return {};
    for (auto& [pid, p] : s_->procs) {
      if (p.job != id_) continue;
      // End returns early for a process that has already ended and spares handles that outlive it,
      // so the closes below release what is still open.
      s_->End(p, 0);
      (void)p.out.Close();
      (void)p.err.Close();
    }
    return {};
  }

 private:
  std::shared_ptr<State> s_;
  const int id_;
  bool kill_on_close_ = false;  // Guarded by s_->mu.
  bool closed_ = false;         // Guarded by s_->mu.
};

class FakeThread final : public ThreadHandle {
 public:
  FakeThread(std::shared_ptr<State> s, std::uint32_t pid) : s_(std::move(s)), pid_(pid) {}
  Result<std::uint32_t> Resume() override {
    std::lock_guard lock(s_->mu);
    s_->Call("ResumeThread");
    if (s_->faults.resume) return *s_->faults.resume;
    auto it = s_->procs.find(pid_);
    // As with the Windows call, the result is the previous suspend count, so 0 means that nothing
    // was resumed.
    if (it == s_->procs.end() || !it->second.suspended) return 0u;
    it->second.suspended = false;
    s_->Start(it->second);
    return 1u;
  }

 private:
  std::shared_ptr<State> s_;
  std::uint32_t pid_;
};

// The copy lets the caller close its own handle. It is numbered 3 or higher, clear of the standard
// streams, and close-on-exec, so that no executed child holds the pipe open.
UniqueFd DupOrNone(int fd) { return UniqueFd(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

FakeProcesses::FakeProcesses() : state_(std::make_shared<State>()) {}

// Handles may keep the State alive after this, so the outputs are closed here rather than left to
// its destruction.
FakeProcesses::~FakeProcesses() {
  std::lock_guard lock(state_->mu);
  for (auto& [pid, p] : state_->procs) {
    (void)p.out.Close();
    (void)p.err.Close();
  }
}

FakeProcesses::Faults& FakeProcesses::faults() { return state_->faults; }

void FakeProcesses::AddProgram(FakeProgram program) {
  std::lock_guard lock(state_->mu);
  state_->programs.push_back(std::move(program));
}

std::vector<std::string> FakeProcesses::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<ProcessStart> FakeProcesses::starts() const {
  std::lock_guard lock(state_->mu);
  return state_->starts;
}

std::vector<std::uint32_t> FakeProcesses::running() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::uint32_t> ids;
  for (auto& [pid, p] : state_->procs) {
    if (!p.ended) ids.push_back(pid);
  }
  return ids;
}

Result<std::unique_ptr<JobObject>> FakeProcesses::CreateJobObject() {
  std::lock_guard lock(state_->mu);
  state_->Call("CreateJobObject");
  if (state_->faults.create_job) return *state_->faults.create_job;
  return std::unique_ptr<JobObject>(std::make_unique<FakeJob>(state_, state_->next_job++));
}

Result<CreatedProcess> FakeProcesses::CreateProcess(const ProcessStart& start) {
  std::lock_guard lock(state_->mu);
  state_->Call("CreateProcess");
  FakeProgram program;
  if (!state_->programs.empty()) {
    program = std::move(state_->programs.front());
    state_->programs.pop_front();
  }
  // A failed start uses up its program but no ID, and is missing from starts().
  if (program.start_error) return *program.start_error;
  state_->starts.push_back(start);
  std::uint32_t pid = state_->next_pid++;
  FakeProc& p = state_->procs[pid];
  p.pid = pid;
  p.program = std::move(program);
  p.out = DupOrNone(start.stdout_handle);
  p.err = DupOrNone(start.stderr_handle);
  p.suspended = (start.creation_flags & CREATE_SUSPENDED) != 0;
  if (!p.suspended) state_->Start(p);
  CreatedProcess created;
  created.process = std::make_unique<FakeProcessHandle>(state_, pid);
  created.process_id = pid;
  // SnapshotThreads and OpenThread rely on the same offset: process 1001 has thread 51001.
  created.thread_id = pid + 50000;
  return created;
}

Result<std::unique_ptr<ProcessHandle>> FakeProcesses::OpenProcess(std::uint32_t access,
                                                                  std::uint32_t pid) {
  std::lock_guard lock(state_->mu);
  state_->Call("OpenProcess " + std::to_string(access) + " " + std::to_string(pid));
  if (state_->faults.open_process) return *state_->faults.open_process;
  if (!state_->procs.contains(pid)) return Win32Error(ERROR_INVALID_PARAMETER);
  return std::unique_ptr<ProcessHandle>(std::make_unique<FakeProcessHandle>(state_, pid));
}

Result<std::unique_ptr<ThreadSnapshot>> FakeProcesses::SnapshotThreads() {
  std::lock_guard lock(state_->mu);
  state_->Call("SnapshotThreads");
  if (state_->faults.snapshot) return *state_->faults.snapshot;
  // Some threads of other processes come first, as in a real snapshot.
  std::vector<ThreadEntry> entries = {{4, 1}, {8, 2}};
  if (!state_->faults.hide_main_threads) {
    for (auto& [pid, p] : state_->procs) entries.push_back({pid + 50000, pid});
  }
  return std::unique_ptr<ThreadSnapshot>(
      std::make_unique<ListedThreadSnapshot>(std::move(entries)));
}

Result<std::unique_ptr<ThreadHandle>> FakeProcesses::OpenThread(std::uint32_t access,
                                                                std::uint32_t tid) {
  std::lock_guard lock(state_->mu);
  state_->Call("OpenThread " + std::to_string(access) + " " + std::to_string(tid));
  if (state_->faults.open_thread) return *state_->faults.open_thread;
  // The first test also keeps the unsigned subtraction from wrapping: thread 4 of the snapshot
  // would become 4294917300.
  if (tid <= 50000 || !state_->procs.contains(tid - 50000)) {
    return Win32Error(ERROR_INVALID_PARAMETER);
  }
  return std::unique_ptr<ThreadHandle>(std::make_unique<FakeThread>(state_, tid - 50000));
}

}  // namespace kv::platform::testing
