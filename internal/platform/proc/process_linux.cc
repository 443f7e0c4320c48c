// The Linux stand-in of Windows processes: CreateProcessW as fork and execve, a
// suspended main thread as a child waiting on a socket, process handles as pidfds.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/proc/command_line.h"
#include "internal/platform/proc/process_linux_internal.h"

namespace kv::platform {
namespace internal {
namespace {

// Through syscall(2): the C library's declarations of these lack C linkage in C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd, int sig) {
  // A pidfd keeps naming the process it was opened for, so the signal cannot reach a stranger that
  // was given the same pid later. Callers read errno when this returns -1.
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::mutex& ChildRegistryLock() {
  // Not recursive: NoteKillCode and LinuxProcessHandle::Ended take this lock themselves, so code
  // that already holds it must not call them.
  static std::mutex mu;
  return mu;
}

namespace {

std::map<pid_t, std::shared_ptr<ChildState>>& Registry() {
  static auto* registry = new std::map<pid_t, std::shared_ptr<ChildState>>();
  return *registry;
}

}  // namespace

// The returned pointer keeps the state alive even after the record is erased from the registry,
// but its fields may still only be touched under the lock.
std::shared_ptr<ChildState> FindChildLocked(pid_t pid) {
  auto it = Registry().find(pid);
  return it == Registry().end() ? nullptr : it->second;
}

std::uint32_t ExitCodeOfStatus(int status, const std::optional<std::uint32_t>& kill_code) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The noted code counts only for a death by signal. A child that exits by itself with 3
    // reports 3 even if a Terminate(7) was noted; killed by SIGKILL (9) it reports 7 with the note
    // and 128 + 9 = 137 without.
    if (kill_code) return *kill_code;
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return 0;
}

void NoteKillCode(pid_t pid, std::uint32_t code) {
  std::lock_guard lock(ChildRegistryLock());
  // The first code wins: after Terminate(1) and then Terminate(2) the child reports 1.
  if (auto child = FindChildLocked(pid); child && !child->kill_code) child->kill_code = code;
}

namespace {

std::optional<std::uint32_t> ParseId(const char* text) {
  std::uint32_t v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  // The whole text must be a decimal number that fits 32 bits: "42" passes, while "42a", "self",
  // "-1" and "4294967296" give nullopt.
  if (ec != std::errc() || p != end || text == end) return std::nullopt;
  return v;
}

// A handle of the stand-in: a pidfd, and for our own children their state.
class LinuxProcessHandle final : public ProcessHandle {
 public:
  // `owner` may be true only together with a non-null `child`, because the destructor and Ended
  // dereference child_ for an owner without checking it.
  LinuxProcessHandle(pid_t pid, UniqueFd pidfd, std::shared_ptr<ChildState> child, bool owner)
      : pid_(pid), pidfd_(std::move(pidfd)), child_(std::move(child)), owner_(owner) {}

  ~LinuxProcessHandle() override {
    // The creating handle reaps an ended child so that it leaves no zombie.
    if (owner_) (void)Ended(0);
    if (owner_) {
      std::lock_guard lock(ChildRegistryLock());
      // The record goes only once the status is known. A child that is still running stays
      // registered, so OpenProcess and OpenThread can still find its state after this handle is
      // gone.
      if (child_->wait_status) Registry().erase(pid_);
    }
  }

  std::uint32_t ProcessId() const override { return static_cast<std::uint32_t>(pid_); }
  pid_t pid() const { return pid_; }

  // Sleeps on the pidfd and an eventfd at once, so that either the end of the process or a stop
  // request wakes it. A stop is not an error: the result then says whether the process has ended
  // by now.
  Result<bool> Wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return ErrorFromErrno(errno, "eventfd");
    // Declared after `wake` so that it is destroyed first. Its destructor waits for a callback
    // running on another thread, which therefore cannot write to a closed descriptor. If the stop
    // was requested earlier, the callback runs right here.
    std::stop_callback on_stop(stop, [fd = wake.get()] {
      std::uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
    while (true) {
      if (stop.stop_requested()) return Ended(0);
      // Rounded up, because 0.4 ms left would otherwise become a timeout of 0 and the loop would
      // spin until the deadline.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A passed deadline becomes 0, which still polls once, since a negative timeout would block
      // forever. The upper cap keeps the value within int; a longer wait simply takes several
      // rounds.
      int timeout_ms = left.count() <= 0        ? 0
                       : left.count() > 1000000 ? 1000000
                                                : static_cast<int>(left.count());
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrorFromErrno(errno, "poll");
      }
      // Checked before the wake descriptor. Going through Ended rather than returning true lets
      // the creating handle reap the child at this point.
      if (fds[0].revents != 0) return Ended(0);
      if (fds[1].revents != 0) return Ended(0);
      // A timeout may only mean that the capped round is over, so the clock decides whether to go
      // round again.
      if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  Result<std::uint32_t> GetExitCode() override {
    // Comes before the lock is taken, since Ended locks the registry itself. For the creating
    // handle it also fills in wait_status, which is read below.
    KV_ASSIGN_OR_RETURN(bool ended, Ended(0));
    if (!ended) return STILL_ACTIVE;
    std::lock_guard lock(ChildRegistryLock());
    if (child_ && child_->wait_status) {
      return ExitCodeOfStatus(*child_->wait_status, child_->kill_code);
    }
    if (child_) {
      // A handle from OpenProcess does not reap, so the status may not be recorded yet. WNOWAIT
      // peeks at it and leaves the child waitable for its owner. With WNOHANG the call also
      // returns 0 when there is nothing to report; si_pid then stays 0, hence the comparison.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
        if (child_->kill_code) return *child_->kill_code;
        // For a child ended by a signal si_status is the bare signal number, not an encoded wait
        // status, so ExitCodeOfStatus cannot be used on it.
        return 128u + static_cast<std::uint32_t>(info.si_status);
      }
    }
    // Not our child, or its status is gone: nothing more is known.
    return 0u;
  }

  Result<> Terminate(std::uint32_t exit_code) override {
    // Noted before the signal is sent: once the child dies, another thread may reap it and ask for
    // its code at once. A process that is already gone (ESRCH) counts as terminated.
    if (child_) NoteKillCode(pid_, exit_code);
    if (PidfdKill(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) {
      return ErrorFromErrno(errno, "TerminateProcess");
    }
    return {};
  }

 private:
  // Whether the process has ended, polling its pidfd for `timeout_ms`; the creating
  // handle reaps it then.
  Result<bool> Ended(int timeout_ms) {
    pollfd fd = {pidfd_.get(), POLLIN, 0};
    int n;
    do {
      n = poll(&fd, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrorFromErrno(errno, "poll");
    if (n == 0) return false;
    // The pidfd becomes readable when the process ends but does not reap it. Only the owner calls
    // waitpid, under the registry lock, and only while no status is recorded, because a job's
    // reaper may have come first.
    if (owner_) {
      std::lock_guard lock(ChildRegistryLock());
      if (!child_->wait_status) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          child_->wait_status = status;
        } else if (r < 0 && errno == ECHILD) {
          // Reaped elsewhere without a record: report a plain end.
          child_->wait_status = 0;
        }
      }
    }
    return true;
  }

  const pid_t pid_;
  const UniqueFd pidfd_;
  const std::shared_ptr<ChildState> child_;  // null for processes not started here
  const bool owner_;
};

// A thread handle holds nothing but the child's state, so it can resume only the main thread of a
// process created here. For other threads child_ is null and Resume does nothing.
class LinuxThreadHandle final : public ThreadHandle {
 public:
  explicit LinuxThreadHandle(std::shared_ptr<ChildState> child) : child_(std::move(child)) {}

  // Returns the suspend count from before the call, as ResumeThread does: 1 for a child created
  // suspended, then 0 on further calls. When the count drops to 0, one byte releases the read in
  // ChildMain and the channel is closed.
  Result<std::uint32_t> Resume() override {
    if (!child_) return 0u;
    std::lock_guard lock(ChildRegistryLock());
    std::uint32_t previous = child_->suspend_count;
    if (previous == 0) return 0u;
    if (--child_->suspend_count == 0) {
      char go = 1;
      ssize_t n;
      do {
        // MSG_NOSIGNAL turns a dead child into an EPIPE error; without it SIGPIPE could end this
        // whole process.
        n = send(child_->resume.get(), &go, 1, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      // Saved because closing the descriptor may overwrite errno.
      int err = errno;
      (void)child_->resume.Close();
      // A child that died while suspended cannot be resumed; like a thread of an
      // ended process it no longer counts as suspended.
      if (n < 0 && err != EPIPE && err != ECONNRESET) return ErrorFromErrno(err, "ResumeThread");
    }
    return previous;
  }

 private:
  const std::shared_ptr<ChildState> child_;
};

// The numeric entries of folder `dir`.
std::vector<std::uint32_t> NumericEntries(const std::string& dir, bool* opened) {
  std::vector<std::uint32_t> ids;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list. `opened` lets the caller tell that from a
  // folder without numeric entries; it may be null where the difference does not matter.
  if (opened) *opened = d != nullptr;
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    if (auto id = ParseId(e->d_name)) ids.push_back(*id);
  }
  closedir(d);
  return ids;
}

// Checks the program file as CreateProcessW would before making a process.
Result<> CheckProgram(const std::string& path) {
  // These checks run in the parent because a failing execve in the child can no longer make
  // CreateProcess fail; it shows only as exit code 127.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      struct stat parent {};
      bool folder = stat(ParentDir(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
      return Win32Error(folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
    return ErrorFromErrno(errno);
  }
  if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return Win32Error(ERROR_ACCESS_DENIED);
  }
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Win32Error(ERROR_ACCESS_DENIED);
  char magic[4] = {};
  ssize_t n = read(fd->get(), magic, sizeof magic);
  // The literal is split since "\x7fELF" would read the E as another hex digit of the escape.
  bool elf = n == 4 && std::memcmp(magic,
                                   "\x7f"
                                   "ELF",
                                   4) == 0;
  bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
  if (!elf && !script) return Win32Error(ERROR_BAD_EXE_FORMAT);
  return {};
}

// Moves `fd` to a descriptor of at least 10, close-on-exec; -1 stays -1.
int Lift(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// The child's side between fork and execve: async-signal-safe calls only.
[[noreturn]] void ChildMain(pid_t parent, int resume_fd, int out_fd, int err_fd, const char* cwd,
                            const char* exe, char* const argv[], char* const envp[]) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies from now on. If it died between fork and
  // prctl, the child has a new parent already and must leave by itself.
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // execve resets handlers but keeps ignored signals ignored, and it keeps the signal mask, so
  // both are cleared for the new program. The calls for SIGKILL and SIGSTOP fail, which does no
  // harm.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  resume_fd = Lift(resume_fd);
  out_fd = Lift(out_fd);
  err_fd = Lift(err_fd);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) _exit(127);
  null_fd = Lift(null_fd);
  // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive execve. Input is always
  // /dev/null, and so is an output for which no descriptor was given.
  if (dup2(null_fd, 0) < 0 || dup2(out_fd >= 0 ? out_fd : null_fd, 1) < 0 ||
      dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0) {
    _exit(127);
  }
  if (resume_fd >= 0) {
    // The copy at 3 needs close-on-exec set again, or the new program would inherit the channel.
    if (dup2(resume_fd, 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) < 0) _exit(127);
    // Also closes the child's inherited copy of the parent's end. While that stayed open, the read
    // below would never see end of file after the parent dropped the channel.
    close_range(4, ~0U, 0);
  } else {
    close_range(3, ~0U, 0);
  }
  if (cwd && chdir(cwd) != 0) _exit(127);
  if (resume_fd >= 0) {
    char go = 0;
    ssize_t n;
    do {
      n = read(3, &go, 1);
    } while (n < 0 && errno == EINTR);
    // The parent closed the channel without resuming: the process never runs.
    if (n != 1) _exit(1);
  }
  execve(exe, argv, envp);
  _exit(127);
}

// The pointers lead into the strings of `texts`, which must neither change nor move while the
// result is used. Built before the fork, because the child may not allocate memory.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Creates children and opens processes and threads by id. CreateProcess puts each child in the
// registry, where OpenProcess and OpenThread look up its state; this is how a thread id alone is
// enough to resume a suspended child.
class LinuxProcesses final : public Processes {
 public:
  LinuxProcesses(std::optional<MachineDescription> machine, JobMode mode)
      : machine_(std::move(machine)), mode_(mode) {}

  Result<std::unique_ptr<JobObject>> CreateJobObject() override { return NewJob(mode_); }

  Result<CreatedProcess> CreateProcess(const ProcessStart& start) override {
    KV_ASSIGN_OR_RETURN(std::string exe, Native(start.application_name));
    KV_TRY(CheckProgram(exe));
    std::string cwd;
    if (!start.current_directory.empty()) {
      auto native_dir = Native(start.current_directory);
      struct stat st {};
      // A folder that cannot be mapped, does not exist or is not a folder fails here, before there
      // is a child.
      if (!native_dir || stat(native_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Win32Error(ERROR_DIRECTORY);
      }
      cwd = *native_dir;
    }
    std::vector<std::string> args = CommandLineToArgv(start.command_line);
    // An empty command line still gives the program an argv[0], in its Windows form.
    if (args.empty()) args.push_back(start.application_name);
    std::vector<std::string> env = start.environment;
    std::vector<char*> argv = CStrings(args);
    std::vector<char*> envp = CStrings(env);

    const bool suspended = (start.creation_flags & CREATE_SUSPENDED) != 0;
    UniqueFd parent_end, child_end;
    if (suspended) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return ErrorFromErrno(errno, "CreateProcess");
      }
      parent_end = UniqueFd(sv[0]);
      child_end = UniqueFd(sv[1]);
    }

    auto child = std::make_shared<ChildState>();
    const pid_t parent = getpid();
    pid_t pid;
    {
      // Registered before the child can be seen, so that no reaper misses it.
      std::lock_guard lock(ChildRegistryLock());
      pid = fork();
      if (pid == 0) {
        // The child is forked with the registry lock held and never releases it. That works
        // because ChildMain does not return and does not touch the registry.
        ChildMain(parent, child_end.get(), start.stdout_handle, start.stderr_handle,
                  cwd.empty() ? nullptr : cwd.c_str(), exe.c_str(), argv.data(), envp.data());
      }
      if (pid < 0) return ErrorFromErrno(errno, "CreateProcess");
      // A group of its own, set here rather than in the child so that the child
      // cannot undo a job's later assignment. A child that is not suspended may
      // have exec'd already (EACCES) and then stays in this process's group.
      setpgid(pid, pid);
      child->pid = pid;
      child->resume = std::move(parent_end);
      child->suspend_count = suspended ? 1 : 0;
      Registry()[pid] = child;
    }
    (void)child_end.Close();
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd.valid()) {
      // Saved before kill and waitpid can overwrite it. Without a pidfd there can be no handle, so
      // the child is killed, reaped and taken out of the registry instead of being left behind.
      int err = errno;
      kill(pid, SIGKILL);
      std::lock_guard lock(ChildRegistryLock());
      int status;
      waitpid(pid, &status, 0);
      Registry().erase(pid);
      return ErrorFromErrno(err, "CreateProcess");
    }
    CreatedProcess created;
    created.process = std::make_unique<LinuxProcessHandle>(pid, std::move(pidfd), child, true);
    created.process_id = static_cast<std::uint32_t>(pid);
    // On Linux the main thread's id equals the process id, so OpenThread can find the child by it.
    created.thread_id = static_cast<std::uint32_t>(pid);
    return created;
  }

  Result<std::unique_ptr<ProcessHandle>> OpenProcess(std::uint32_t,
                                                     std::uint32_t process_id) override {
    if (process_id == 0) return Win32Error(ERROR_INVALID_PARAMETER);
    pid_t pid = static_cast<pid_t>(process_id);
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd.valid()) {
      // An id above the range of pid_t turns negative in the cast, as 4294967295 becomes -1, and
      // pidfd_open refuses it with EINVAL. Such an id is reported like that of a process that does
      // not exist.
      if (errno == ESRCH || errno == EINVAL) return Win32Error(ERROR_INVALID_PARAMETER);
      return ErrorFromErrno(errno, "OpenProcess");
    }
    std::shared_ptr<ChildState> child;
    {
      std::lock_guard lock(ChildRegistryLock());
      child = FindChildLocked(pid);
    }
    return std::unique_ptr<ProcessHandle>(
        std::make_unique<LinuxProcessHandle>(pid, std::move(pidfd), std::move(child), false));
  }

  Result<std::unique_ptr<ThreadSnapshot>> SnapshotThreads() override {
    bool opened = false;
    std::vector<std::uint32_t> pids = NumericEntries("/proc", &opened);
    if (!opened) return ErrorFromErrno(errno, "CreateToolhelp32Snapshot");
    std::vector<ThreadEntry> entries;
    for (std::uint32_t pid : pids) {
      // A process may end between the two listings; its task folder then cannot be opened and it
      // just adds no threads.
      for (std::uint32_t tid : NumericEntries("/proc/" + std::to_string(pid) + "/task", nullptr)) {
        entries.push_back({tid, pid});
      }
    }
    return std::unique_ptr<ThreadSnapshot>(
        std::make_unique<ListedThreadSnapshot>(std::move(entries)));
  }

  Result<std::unique_ptr<ThreadHandle>> OpenThread(std::uint32_t,
                                                   std::uint32_t thread_id) override {
    if (thread_id == 0) return Win32Error(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ChildState> child;
    {
      std::lock_guard lock(ChildRegistryLock());
      child = FindChildLocked(static_cast<pid_t>(thread_id));
    }
    // /proc/<id> can be reached for any thread id, though listing /proc shows only processes. A
    // child in the registry passes without this check.
    if (!child && access(("/proc/" + std::to_string(thread_id)).c_str(), F_OK) != 0) {
      return Win32Error(ERROR_INVALID_PARAMETER);
    }
    return std::unique_ptr<ThreadHandle>(std::make_unique<LinuxThreadHandle>(std::move(child)));
  }

 private:
  Result<std::string> Native(const std::string& windows_path) {
    if (machine_) return NativePath(windows_path, *machine_);
    return NativePath(windows_path);
  }

  const std::optional<MachineDescription> machine_;
  const JobMode mode_;
};

}  // namespace

pid_t PidOfHandle(ProcessHandle& handle) {
  auto* own = dynamic_cast<LinuxProcessHandle*>(&handle);
  // A handle of another ProcessHandle class fails the cast and gives -1.
  return own ? own->pid() : -1;
}

}  // namespace internal

Result<Pipe> CreatePipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs started elsewhere in this process. A child gets
  // an end only as the copy that ChildMain makes on 1 or 2. fds[0] is the read end.
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrorFromErrno(errno, "CreatePipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Processes& LocalProcesses() {
  // Never deleted, so it can still be used while other static objects are destroyed at exit.
  static auto* processes = new internal::LinuxProcesses(std::nullopt, JobMode::kAuto);
  return *processes;
}

std::unique_ptr<Processes> NewLocalProcesses(MachineDescription machine, JobMode mode) {
  return std::make_unique<internal::LinuxProcesses>(std::move(machine), mode);
}

}  // namespace kv::platform
