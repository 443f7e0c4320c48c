#include "internal/platform/disk/shadow_copy_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/shadow_copy.h"

namespace kv::platform::shadow_internal {
namespace {

using std::chrono::milliseconds;

// How often a lease is looked at: a writer that breaks it waits about this long
// before its open returns.
constexpr milliseconds kLeaseWatch{20};
// An owner record that is still empty this long after it was made belongs to a
// process that died while making it.
constexpr std::time_t kEmptyOwnerGrace = 10;

constexpr std::string_view kOwnerSuffix = ".owner";
// The private files that owner records are written under before they are linked
// into place.
constexpr std::string_view kReservePrefix = ".reserve-";

class LeasedSnapshot final : public InPlace {
 public:
  LeasedSnapshot(std::string shadow_path, std::string source, std::uint64_t offset,
                 std::uint64_t length, int fd)
      : shadow_path_(std::move(shadow_path)),
        source_(std::move(source)),
        offset_(offset),
        length_(length),
        fd_(fd),
        watcher_([this](std::stop_token stop) { Watch(stop); }) {}

  ~LeasedSnapshot() override {
    watcher_.request_stop();
    watcher_.join();
    ::close(fd_);  // gives up the lease
  }

  const std::string& source() const override { return source_; }
  std::uint64_t offset() const override { return offset_; }
  std::uint64_t length() const override { return length_; }
  bool broken() const override { return broken_.load(); }

 private:
  // A lease being broken reads as the type it must be lowered to (F_UNLCK). The
  // snapshot is marked broken first, then the lease is given up so that the writer
  // goes on: no read that passes its check after that can see the writer's bytes.
  void Watch(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (::fcntl(fd_, F_GETLEASE) != F_RDLCK) {
        broken_.store(true);
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        return;
      }
      cv.wait_for(lock, stop, kLeaseWatch, [] { return false; });
    }
  }

  const std::string shadow_path_;
  const std::string source_;
  const std::uint64_t offset_, length_;
  const int fd_;
  std::atomic<bool> broken_{false};
  std::jthread watcher_;
};

std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<LeasedSnapshot>, std::less<>>& Registry() {
  static auto* r = new std::map<std::string, std::shared_ptr<LeasedSnapshot>, std::less<>>;
  return *r;
}

// What /proc/PID/stat shows of a process: its state (field 3) and its start time in
// clock ticks since boot (field 22). Both empty when the process does not exist.
struct ProcStat {
  std::string state;
  std::string start;
};

ProcStat ReadProcStat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 1));
  ProcStat stat;
  std::string field;
  // After the command come the state (field 3) and the rest; field 22 is the 20th.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3) stat.state = field;
    if (i == 22) stat.start = field;
  }
  return stat;
}

std::string StartTime(long pid) { return ReadProcStat(pid).start; }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

Result<> TakeInPlace(const std::string& shadow_path, const std::string& source,
                     std::uint64_t offset, std::uint64_t length) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno, "open " + source);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN) {
      return Win32Error(ERROR_SHARING_VIOLATION, source + " is open for writing");
    }
    return Win32Error(ERROR_NOT_SUPPORTED, "lease on " + source + ": " + std::strerror(err));
  }
  // No signal on a lease break: the watcher finds it. (The lease's owner is this
  // process by default, and SIGIO would end it.)
  if (::fcntl(fd, F_SETOWN, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return Win32Error(ERROR_NOT_SUPPORTED, "lease on " + source + ": " + std::strerror(err));
  }
  auto snapshot = std::make_shared<LeasedSnapshot>(shadow_path, source, offset, length, fd);
  std::lock_guard lock(RegistryMutex());
  Registry()[shadow_path] = std::move(snapshot);
  return {};
}

std::shared_ptr<const InPlace> FindInPlace(std::string_view shadow_path) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(shadow_path);
  if (it == Registry().end()) return nullptr;
  return it->second;
}

void DropInPlace(std::string_view shadow_path) {
  std::shared_ptr<LeasedSnapshot> dropped;
  {
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(shadow_path);
    if (it == Registry().end()) return;
    dropped = std::move(it->second);
    Registry().erase(it);
  }
  // Readers that still hold the snapshot keep it until they let go.
}

Error BrokenSnapshotError(std::string_view shadow_path) {
  std::string name(shadow_path.substr(shadow_path.rfind('/') + 1));
  return Win32Error(ERROR_DEVICE_NOT_CONNECTED,
                    "shadow copy " + name +
                        " is no longer a point-in-time copy: its volume was opened for writing");
}

std::string OwnerRecord() {
  const long pid = static_cast<long>(::getpid());
  return std::to_string(pid) + " " + StartTime(pid);
}

bool OwnerAlive(std::string_view record) {
  const std::size_t blank = record.find(' ');
  if (blank == std::string_view::npos) return true;
  long pid = 0;
  auto [end, ec] = std::from_chars(record.data(), record.data() + blank, pid);
  if (ec != std::errc() || end != record.data() + blank || pid <= 0) return true;
  std::string_view start = record.substr(blank + 1);
  while (!start.empty() && (start.back() == '\n' || start.back() == ' ')) start.remove_suffix(1);
  if (start.empty()) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A process that has exited but is not yet reaped (a zombie, or one being
  // reaped) holds nothing open any more: its copies are abandoned.
  const ProcStat now = ReadProcStat(pid);
  if (now.state == "Z" || now.state == "X") return false;
  return now.start.empty() ? false : now.start == start;
}

Result<Reservation> ReserveOwner(const std::string& folder, const std::string& owner) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = folder + "/" + std::string(kReservePrefix) + std::to_string(::getpid()) +
                           "-" + std::to_string(counter.fetch_add(1));
  const std::string record = OwnerRecord() + "\n";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    if (errno == ENOSPC) return Reservation::kNoSpace;
    return Error::FromErrno(errno, "reserve shadow copy " + temp);
  }
  const bool written =
      ::write(fd.get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
  const int write_errno = errno;
  (void)fd.Close();
  if (!written) {
    ::unlink(temp.c_str());
    if (write_errno == ENOSPC) return Reservation::kNoSpace;
    return Error::FromErrno(write_errno, "reserve shadow copy " + temp);
  }
  const int linked = ::link(temp.c_str(), owner.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return Reservation::kReserved;
  if (link_errno == EEXIST) return Reservation::kTaken;
  if (link_errno == ENOSPC) return Reservation::kNoSpace;
  return Error::FromErrno(link_errno, "reserve shadow copy " + owner);
}

int RemoveAbandoned(const std::string& folder) {
  std::vector<std::string> owners;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name.ends_with(kOwnerSuffix)) {
        owners.emplace_back(name);
      } else if (name.starts_with(kReservePrefix)) {
        // A reservation's private file, left by a run killed while it reserved.
        const std::string path = folder + "/" + std::string(name);
        std::ifstream in(path);
        std::string record;
        std::getline(in, record);
        struct stat st;
        const bool stale = record.empty() ? ::stat(path.c_str(), &st) == 0 &&
                                                std::time(nullptr) - st.st_mtime >= kEmptyOwnerGrace
                                          : !OwnerAlive(record);
        if (stale) ::unlink(path.c_str());
      }
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& owner : owners) {
    const std::string path = folder + "/" + owner;
    std::ifstream in(path);
    std::string record;
    std::getline(in, record);
    if (record.empty()) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || std::time(nullptr) - st.st_mtime < kEmptyOwnerGrace) {
        continue;
      }
    } else if (OwnerAlive(record)) {
      continue;
    }
    const std::string base = folder + "/" + owner.substr(0, owner.size() - kOwnerSuffix.size());
    // The record goes last, so that an interrupted sweep is finished by the next.
    if (RemoveFile(base + ".meta") && RemoveFile(base + ".tmp") && RemoveFile(base) &&
        RemoveFile(path)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace kv::platform::shadow_internal

namespace kv::platform {

std::string ShadowCopyMethod(std::string_view device_path) {
  auto machine = CurrentMachine();
  if (!machine) return "";
  std::string path(device_path);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  auto native = NativePath(path, **machine);
  if (!native) return "";
  std::ifstream in(*native + ".meta");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Method\t")) return line.substr(7);
  }
  return "";
}

int RemoveAbandonedShadowCopies() {
  auto machine = CurrentMachine();
  if (!machine) return 0;
  return shadow_internal::RemoveAbandoned((*machine)->shadow_folder);
}

}  // namespace kv::platform
