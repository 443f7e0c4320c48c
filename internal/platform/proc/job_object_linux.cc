// The Linux stand-in of job objects: a cgroup v2 leaf ended through cgroup.kill
// where one can be made, else a process group ended by a signal to the group.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/proc/process_linux_internal.h"

namespace kv::platform::internal {
namespace {

constexpr auto kDrainWait = std::chrono::seconds(2);

Result<std::string> ReadText(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

Result<> WriteText(const std::string& path, std::string_view text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrorFromErrno(errno);
  ssize_t n = write(fd.get(), text.data(), text.size());
  int err = errno;
  (void)fd.Close();
  if (n != static_cast<ssize_t>(text.size())) return ErrorFromErrno(n < 0 ? err : EIO);
  return {};
}

std::vector<std::uint32_t> ParseIds(const std::string& text) {
  std::vector<std::uint32_t> ids;
  std::istringstream in(text);
  std::uint32_t id;
  while (in >> id) ids.push_back(id);
  return ids;
}

// The native folder of this process's cgroup v2: the cgroup2 mount joined with the
// "0::" line of /proc/self/cgroup.
Result<std::string> OwnCgroupFolder() {
  KV_ASSIGN_OR_RETURN(std::string cgroups, ReadText("/proc/self/cgroup"));
  std::string own;
  bool found = false;
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) {
      own = line.substr(3);
      found = true;
    }
  }
  if (!found) return Win32Error(ERROR_NOT_SUPPORTED, "no cgroup v2 membership");
  KV_ASSIGN_OR_RETURN(std::string mounts, ReadText("/proc/self/mountinfo"));
  std::istringstream mount_lines(mounts);
  for (std::string line; std::getline(mount_lines, line);) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, mount_point;
    head >> id >> parent >> dev >> root >> mount_point;
    if (root != "/" && own.rfind(root, 0) != 0) continue;
    std::string rest = root == "/" ? own : own.substr(root.size());
    return CleanNativePath(mount_point + "/" + rest);
  }
  return Win32Error(ERROR_NOT_SUPPORTED, "no cgroup v2 mount");
}

std::atomic<std::uint64_t> job_counter{0};

// Waits until the cgroup at `dir` holds no process, at most kDrainWait.
void WaitUntilEmpty(const std::string& dir) {
  UniqueFd fd(open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  while (true) {
    char buf[256];
    ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) break;
    buf[n] = 0;
    if (std::string_view(buf, n).find("populated 0") != std::string_view::npos) break;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd.get(), POLLPRI, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
}

// What both stand-ins share: the kill-on-close flag, the closed state and the lock
// that orders a job's operations. Each kind supplies the steps that run under it.
class LinuxJob : public JobObject {
 public:
  Result<> SetExtendedLimit(std::uint32_t flags) final {
    if ((flags & ~JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
      return Win32Error(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    kill_on_close_ = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
    return {};
  }

  Result<> AssignProcess(ProcessHandle& process) final {
    pid_t pid = PidOfHandle(process);
    if (pid <= 0) return Win32Error(ERROR_INVALID_HANDLE);
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    return AssignLocked(pid);
  }

  Result<> Terminate(std::uint32_t exit_code) final {
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    return KillLocked(exit_code);
  }

  Result<std::vector<std::uint32_t>> ProcessIds() final {
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    return IdsLocked();
  }

  Result<> Close() final {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    return CloseLocked(kill_on_close_);
  }

 protected:
  // Each runs under the job's lock on a job that is not closed.
  virtual Result<> AssignLocked(pid_t pid) = 0;
  // Ends every process of the job; `exit_code`, when given, is what waiters see.
  virtual Result<> KillLocked(std::optional<std::uint32_t> exit_code) = 0;
  virtual Result<std::vector<std::uint32_t>> IdsLocked() = 0;
  // Releases the job, ending its processes first when `kill` is set.
  virtual Result<> CloseLocked(bool kill) = 0;

 private:
  std::mutex mu_;  // Guards the fields below and orders the job's operations.
  bool kill_on_close_ = false;
  bool closed_ = false;
};

class CgroupJob final : public LinuxJob {
 public:
  explicit CgroupJob(std::string dir) : dir_(std::move(dir)) {}
  ~CgroupJob() override { (void)Close(); }

 private:
  Result<> AssignLocked(pid_t pid) override {
    auto written = WriteText(dir_ + "/cgroup.procs", std::to_string(pid));
    if (!written) return written.error().Wrap("AssignProcessToJobObject");
    return {};
  }

  Result<std::vector<std::uint32_t>> IdsLocked() override {
    auto text = ReadText(dir_ + "/cgroup.procs");
    if (!text) return text.error().Wrap("QueryInformationJobObject");
    return ParseIds(*text);
  }

  Result<> CloseLocked(bool kill) override {
    Result<> result;
    if (kill) result = KillLocked(std::nullopt);
    WaitUntilEmpty(dir_);
    // A job left with processes (no kill-on-close) keeps its leaf until they end.
    rmdir(dir_.c_str());
    return result;
  }

  Result<> KillLocked(std::optional<std::uint32_t> exit_code) override {
    if (exit_code) {
      if (auto text = ReadText(dir_ + "/cgroup.procs")) {
        for (std::uint32_t pid : ParseIds(*text)) NoteKillCode(static_cast<pid_t>(pid), *exit_code);
      }
    }
    auto killed = WriteText(dir_ + "/cgroup.kill", "1");
    if (!killed) return killed.error().Wrap("TerminateJobObject");
    return {};
  }

  const std::string dir_;
};

// One process as /proc/<pid>/stat shows it.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks after boot
  bool ended = false;            // a zombie, or dead
};

std::optional<ProcEntry> ReadProcEntry(pid_t pid) {
  auto stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close_paren + 1));
  ProcEntry e;
  e.pid = pid;
  std::string state, skip;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  // tty_nr .. itrealvalue (fields 7 to 21), then starttime.
  for (int i = 7; i <= 21; ++i) fields >> skip;
  fields >> e.start;
  if (!fields) return std::nullopt;
  e.ppid = static_cast<pid_t>(ppid);
  e.pgrp = static_cast<pid_t>(pgrp);
  e.session = static_cast<pid_t>(session);
  e.ended = state == "Z" || state == "X";
  return e;
}

std::vector<ProcEntry> AllProcesses() {
  std::vector<ProcEntry> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::uint32_t pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, pid);
    if (ec != std::errc() || p != end) continue;
    if (auto entry = ReadProcEntry(static_cast<pid_t>(pid))) out.push_back(*entry);
  }
  closedir(d);
  return out;
}

// The open process-group jobs of this process in the order their first process
// joined, each with its group and that process's start, for telling whose an
// adopted process is.
struct OpenGroup {
  pid_t pgid;
  unsigned long long since;
};
std::mutex& OpenGroupsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<OpenGroup>& OpenGroups() {
  static auto* groups = new std::vector<OpenGroup>();
  return *groups;
}

// Whether `e` is a process that this process adopted as subreaper after it left
// its group for a session of its own, and that belongs to the job of group
// `pgid`: of the open jobs whose first process started no later than it did, the
// one that came last. (Start times count in clock ticks, so jobs started within
// one tick are told apart by their order.)
bool AdoptedBy(const ProcEntry& e, pid_t pgid) {
  if (e.ppid != getpid() || e.session == getsid(0) || e.pgrp == getpgrp()) return false;
  std::lock_guard lock(OpenGroupsMutex());
  pid_t owner = 0;
  for (const OpenGroup& g : OpenGroups()) {
    if (g.since <= e.start) owner = g.pgid;
  }
  return owner == pgid;
}

// The processes of a process-group job: the members of group `pgid`, the
// processes adopted for it (AdoptedBy), and every descendant of those. A
// descendant that calls setsid stays in the job this way, and so does one whose
// parent ended. Ended processes are left out of the list but their descendants
// are not.
std::vector<ProcEntry> JobMembers(pid_t pgid) {
  const std::vector<ProcEntry> all = AllProcesses();
  const pid_t self = getpid();
  std::vector<const ProcEntry*> queue;
  for (const ProcEntry& e : all) {
    if (e.pid == self) continue;
    if (e.pgrp == pgid || AdoptedBy(e, pgid)) queue.push_back(&e);
  }
  std::vector<ProcEntry> out;
  std::vector<pid_t> seen;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const ProcEntry* e = queue[i];
    if (std::find(seen.begin(), seen.end(), e->pid) != seen.end()) continue;
    seen.push_back(e->pid);
    if (!e->ended) out.push_back(*e);
    for (const ProcEntry& c : all) {
      if (c.ppid == e->pid && c.pid != self) queue.push_back(&c);
    }
  }
  return out;
}

class ProcessGroupJob final : public LinuxJob {
 public:
  ~ProcessGroupJob() override {
    (void)Close();
    Forget();
  }

 private:
  Result<> AssignLocked(pid_t pid) override {
    // Only a child that has not exec'd yet can change its group: the job must be
    // joined while the process is suspended.
    pid_t group = pgid_ > 0 ? pgid_ : pid;
    if (setpgid(pid, group) != 0) {
      return ErrorFromErrno(errno == EACCES ? EPERM : errno, "AssignProcessToJobObject");
    }
    if (pgid_ == 0) {
      pgid_ = group;
      if (auto e = ReadProcEntry(pid)) since_ = e->start;
      std::lock_guard lock(OpenGroupsMutex());
      OpenGroups().push_back({pgid_, since_});
    }
    return {};
  }

  // Takes the job out of the open ones once it is closed.
  void Forget() {
    if (pgid_ == 0) return;
    std::lock_guard lock(OpenGroupsMutex());
    auto& groups = OpenGroups();
    std::erase_if(groups, [this](const OpenGroup& g) { return g.pgid == pgid_; });
  }

  Result<std::vector<std::uint32_t>> IdsLocked() override {
    std::vector<std::uint32_t> ids;
    if (pgid_ == 0) return ids;
    for (const ProcEntry& e : JobMembers(pgid_)) ids.push_back(static_cast<std::uint32_t>(e.pid));
    return ids;
  }

  Result<> CloseLocked(bool kill) override {
    Result<> result;
    if (kill && pgid_ != 0) result = KillLocked(std::nullopt);
    Forget();
    return result;
  }

  // Kills the group and every other process of the job, again while new ones
  // appear, and reaps the ended ones that are children of this process (its own
  // and, as subreaper, the adopted ones), for at most kDrainWait.
  Result<> KillLocked(std::optional<std::uint32_t> exit_code) override {
    if (pgid_ == 0) return {};
    if (exit_code) {
      for (const ProcEntry& e : JobMembers(pgid_)) NoteKillCode(e.pid, *exit_code);
    }
    if (::kill(-pgid_, SIGKILL) != 0 && errno != ESRCH) {
      return ErrorFromErrno(errno, "TerminateJobObject");
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
    for (;;) {
      std::vector<ProcEntry> members = JobMembers(pgid_);
      for (const ProcEntry& e : members) ::kill(e.pid, SIGKILL);
      ReapEnded();
      if (members.empty() || std::chrono::steady_clock::now() >= deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Collects the ended children of this process that belong to the job, recording
  // the statuses of the ones it created.
  void ReapEnded() {
    const pid_t self = getpid();
    std::lock_guard lock(ChildRegistryLock());
    for (;;) {
      int status = 0;
      pid_t r = waitpid(-pgid_, &status, WNOHANG);
      if (r <= 0) break;
      if (auto child = FindChildLocked(r)) child->wait_status = status;
    }
    for (const ProcEntry& e : AllProcesses()) {
      if (!e.ended || e.ppid != self || e.pgrp == pgid_) continue;
      if (FindChildLocked(e.pid)) continue;  // its handle collects it
      if (AdoptedBy(e, pgid_)) (void)waitpid(e.pid, nullptr, WNOHANG);
    }
  }

  pid_t pgid_ = 0;                // Guarded by the job's lock.
  unsigned long long since_ = 0;  // start of the first process; guarded likewise
};

Result<std::unique_ptr<JobObject>> NewCgroupJob() {
  KV_ASSIGN_OR_RETURN(std::string own, OwnCgroupFolder());
  // Moving a process from this cgroup into the leaf needs write access to the
  // cgroup.procs of both, the common ancestor included.
  if (access((own + "/cgroup.procs").c_str(), W_OK) != 0) {
    return ErrorFromErrno(errno, "CreateJobObject");
  }
  std::string base = own + "/kelvora";
  if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    return ErrorFromErrno(errno, "CreateJobObject");
  }
  std::string leaf = base + "/job-" + std::to_string(getpid()) + "-" +
                     std::to_string(job_counter.fetch_add(1) + 1);
  if (mkdir(leaf.c_str(), 0755) != 0) return ErrorFromErrno(errno, "CreateJobObject");
  if (access((leaf + "/cgroup.kill").c_str(), W_OK) != 0 ||
      access((leaf + "/cgroup.procs").c_str(), W_OK) != 0) {
    int err = errno;
    rmdir(leaf.c_str());
    return ErrorFromErrno(err, "CreateJobObject");
  }
  return std::unique_ptr<JobObject>(std::make_unique<CgroupJob>(std::move(leaf)));
}

}  // namespace

Result<std::unique_ptr<JobObject>> NewJob(JobMode mode) {
  if (mode != JobMode::kProcessGroup) {
    auto job = NewCgroupJob();
    if (job || mode == JobMode::kCgroup) return job;
  }
  static std::once_flag subreaper;
  std::call_once(subreaper, [] { prctl(PR_SET_CHILD_SUBREAPER, 1); });
  return std::unique_ptr<JobObject>(std::make_unique<ProcessGroupJob>());
}

}  // namespace kv::platform::internal

namespace kv::platform {

Result<ThreadEntry> ListedThreadSnapshot::Next() {
  if (next_ >= entries_.size()) return Win32Error(ERROR_NO_MORE_FILES);
  return entries_[next_++];
}

}  // namespace kv::platform
