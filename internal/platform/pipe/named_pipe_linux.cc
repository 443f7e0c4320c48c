/*
 * Serves named pipes over AF_UNIX stream sockets, one socket file per pipe name. Listen checks the
 * folder, binds the socket and hands it to a listener; Accept turns each queued client into a
 * connection that carries the uid the kernel recorded for it, and Dial makes the client's end.
 * Blocking goes through one poll helper that applies deadlines and, for Accept, watches an eventfd
 * that stop and close requests write to. Impersonation changes no real credentials: it records
 * which thread may open a token built from the client's uid. The process-wide instance builds its
 * pipes on first use and forwards to them.
 */
#include "internal/platform/pipe/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/named_pipe_internal.h"

namespace kv::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Exclusive upper bound for interactive users, so 65533 is the last uid that counts.
constexpr std::uint32_t kNobodyUid = 65534;

std::uint32_t UidMin() {
  // Read once per process; later edits of the file are not seen. An unreadable file is treated
  // like one without a UID_MIN line, which gives 1000.
  static const std::uint32_t value = [] {
    auto text = ReadWholeFile("/etc/login.defs");
    if (!text) return LoginUidMin("");
    return LoginUidMin(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  }();
  return value;
}

// Waits until `fd` is ready for `events`, the deadline passes (ERROR_TIMEOUT) or
// `wake` becomes readable (ERROR_OPERATION_ABORTED).
Result<> WaitFd(int fd, short events, std::optional<SteadyTime> deadline, int wake = -1) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounding up matters for the last fraction: 0.3 ms left becomes 1 ms, while rounding down
      // would give poll a timeout of 0 and spin until the deadline. A passed deadline fails before
      // poll runs, even if the descriptor is ready.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return Win32Error(ERROR_TIMEOUT);
      // The cap of 1 << 30 ms, about 12 days, keeps the value within int. A longer deadline just
      // takes another turn of the loop.
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno, "poll");
    }
    if (n == 0) continue;  // the deadline check above decides
    // Tested before fd, so a stop wins over a client that is waiting at the same moment.
    if (wake >= 0 && (fds[1].revents & POLLIN)) return Win32Error(ERROR_OPERATION_ABORTED);
    // Hang-up and error bits count as ready too, although they were not asked for; the caller's
    // next system call then reports what happened.
    if (fds[0].revents) return {};
  }
}

class UnixToken : public AccessToken {
 public:
  explicit UnixToken(std::uint32_t uid) : uid_(uid) {}
  Result<bool> CheckMembership(WellKnownSid sid) override {
    switch (sid) {
      case WellKnownSid::WinLocalSystemSid:
      case WellKnownSid::WinBuiltinAdministratorsSid:
        return uid_ == 0;
      case WellKnownSid::WinInteractiveSid:
        // With a UID_MIN of 1000, uid 1000 is interactive, while 999 and 65534 are not. The test
        // against 0 keeps root out even if UID_MIN were 0.
        return uid_ != 0 && uid_ >= UidMin() && uid_ < kNobodyUid;
    }
    return Win32Error(ERROR_INVALID_PARAMETER, "CheckTokenMembership");
  }
  std::uint32_t UserId() override { return uid_; }

 private:
  std::uint32_t uid_;
};

// The peer's credentials stand for its token; impersonation is per thread, as on
// Windows, so a token is only opened on the thread that impersonates.
class UnixPipeClient : public PipeClient {
 public:
  explicit UnixPipeClient(std::uint32_t uid) : uid_(uid) {}
  Result<> Impersonate() override {
    std::lock_guard lock(mu_);
    // One thread at a time holds the impersonation: a call from another thread replaces the
    // earlier one, whose OpenThreadToken then fails with ERROR_NO_TOKEN.
    impersonating_ = std::this_thread::get_id();
    return {};
  }
  Result<std::unique_ptr<AccessToken>> OpenThreadToken() override {
    std::lock_guard lock(mu_);
    if (impersonating_ != std::this_thread::get_id()) {
      return Win32Error(ERROR_NO_TOKEN);
    }
    return std::unique_ptr<AccessToken>(new UnixToken(uid_));
  }
  void RevertToSelf() override {
    std::lock_guard lock(mu_);
    // A thread can end only its own impersonation. The empty id equals that of no running thread,
    // so it stands for "nobody".
    if (impersonating_ == std::this_thread::get_id()) impersonating_ = {};
  }

 private:
  std::uint32_t uid_;
  std::mutex mu_;
  std::thread::id impersonating_;  // Guarded by mu_.
};

class UnixPipeConnection : public PipeConnection {
 public:
  UnixPipeConnection(UniqueFd fd, std::optional<std::uint32_t> client_uid) : fd_(std::move(fd)) {
    if (client_uid) client_ = std::make_unique<UnixPipeClient>(*client_uid);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (!fd_.valid()) return Win32Error(ERROR_INVALID_HANDLE);
    // Returns 0 without touching the socket, so with an empty buffer 0 does not mean that the
    // other end closed.
    if (out.empty()) return std::size_t{0};
    for (;;) {
      if (cancelled_.load()) return Win32Error(ERROR_OPERATION_ABORTED);
      KV_TRY(WaitFd(fd_.get(), POLLIN, Deadline()));
      // CancelIo's shutdown makes the socket readable and recv would return 0, which looks like an
      // orderly close. This second look at the flag reports the cancel instead.
      if (cancelled_.load()) return Win32Error(ERROR_OPERATION_ABORTED);
      ssize_t n = recv(fd_.get(), out.data(), out.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return Win32Error(ERROR_BROKEN_PIPE);
      return ErrorFromErrno(errno, "read pipe");
    }
  }

  Result<> Write(std::span<const std::uint8_t> data) override {
    if (!fd_.valid()) return Win32Error(ERROR_INVALID_HANDLE);
    // The deadline is a fixed point in time and so bounds the whole write, not each piece. After a
    // failure part of the data may already be sent, and the caller is not told how much.
    while (!data.empty()) {
      if (cancelled_.load()) return Win32Error(ERROR_OPERATION_ABORTED);
      KV_TRY(WaitFd(fd_.get(), POLLOUT, Deadline()));
      if (cancelled_.load()) return Win32Error(ERROR_OPERATION_ABORTED);
      // POLLOUT promises some room, not room for everything, so a blocking send could outlast the
      // deadline; MSG_DONTWAIT takes what fits and the loop sends the rest. MSG_NOSIGNAL turns a
      // closed peer into EPIPE instead of a SIGPIPE that would by default end the process.
      ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) return Win32Error(ERROR_NO_DATA);
      if (errno == ECONNRESET) return Win32Error(ERROR_BROKEN_PIPE);
      return ErrorFromErrno(errno, "write pipe");
    }
    return {};
  }

  void SetDeadline(std::optional<SteadyTime> deadline) override {
    // Read and Write copy the deadline before each wait, so a change does not shorten or extend a
    // poll already running.
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }

  PipeClient* Client() override { return client_.get(); }

  // Shutting the socket down wakes a poll in progress, which then sees the flag.
  void CancelIo() override {
    // Without the lock, Close could release the descriptor between the check and shutdown, and the
    // call could hit an unrelated file that had been given the same number. The flag is set before
    // the shutdown so that a woken reader finds it.
    std::lock_guard lock(close_mu_);
    cancelled_.store(true);
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  void Close() override {
    std::lock_guard lock(close_mu_);
    (void)fd_.Close();
  }

 private:
  std::optional<SteadyTime> Deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }

  UniqueFd fd_;
  std::unique_ptr<UnixPipeClient> client_;
  std::mutex mu_;
  std::optional<SteadyTime> deadline_;  // Guarded by mu_.
  std::mutex close_mu_;                 // orders CancelIo against Close
  std::atomic<bool> cancelled_{false};
};

class UnixPipeListener : public PipeListener {
 public:
  UnixPipeListener(UniqueFd fd, UniqueFd wake, std::string path)
      : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}
  ~UnixPipeListener() override { Close(); }

  Result<std::unique_ptr<PipeConnection>> Accept(std::stop_token stop) override {
    // If stop was already requested, the callback runs right here. Nothing drains the eventfd, so
    // after one stop it stays readable and later calls fail as well, even with a fresh token.
    std::stop_callback on_stop(stop, [this] { Wake(); });
    for (;;) {
      if (closed_.load() || stop.stop_requested()) return Win32Error(ERROR_OPERATION_ABORTED);
      KV_TRY(WaitFd(fd_.get(), POLLIN, std::nullopt, wake_.get()));
      int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        const int err = errno;
        // These concern a signal or a single client that went away, not the listener, so the loop
        // goes on to the next client.
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // The client stays queued; try again once handles or memory may be free.
          // A stop or close ends the wait early.
          (void)WaitFd(wake_.get(), POLLIN,
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
          continue;
        }
        return ErrorFromErrno(err, "accept pipe client");
      }
      UniqueFd conn(c);
      ucred cred{};
      socklen_t len = sizeof(cred);
      // The kernel recorded these credentials when the client connected, so they do not depend on
      // anything the client sends or on a later change of its uid.
      if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        continue;  // the client is gone already
      }
      return std::unique_ptr<PipeConnection>(
          new UnixPipeConnection(std::move(conn), static_cast<std::uint32_t>(cred.uid)));
    }
  }

  void Close() override {
    // The destructor calls Close again. By then another listener may have bound the same path, and
    // a second unlink would remove its socket.
    if (closed_.exchange(true)) return;
    // Both descriptors stay open until destruction, so an Accept in another thread can still poll
    // them and see the wake-up. That Accept must have returned before the listener is destroyed.
    Wake();
    std::lock_guard lock(mu_);
    ::unlink(path_.c_str());
  }

 private:
  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }

  UniqueFd fd_;
  UniqueFd wake_;
  std::string path_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
};

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Win32Error(ERROR_FILENAME_EXCED_RANGE, "pipe socket " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Connects to the socket at `path` without waiting for a free backlog slot.
Result<UniqueFd> ConnectSocket(const std::string& path) {
  KV_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress(path));
  // Non-blocking, so that a full backlog gives EAGAIN, reported as ERROR_PIPE_BUSY, instead of a
  // wait.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return ErrorFromErrno(errno, "socket");
  UniqueFd fd(s);
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    switch (errno) {
      case ENOENT:
      // A socket file without a listener refuses the connection; to the caller that is the same as
      // no pipe at all.
      case ECONNREFUSED:
      case ENOTDIR:
        return Win32Error(ERROR_FILE_NOT_FOUND);
      case EAGAIN:
        return Win32Error(ERROR_PIPE_BUSY);
      case EACCES:
      case EPERM:
        return Win32Error(ERROR_ACCESS_DENIED);
      default:
        return ErrorFromErrno(errno, "connect pipe");
    }
  }
  // Only the connect needed non-blocking mode. The descriptor returns to blocking mode, like those
  // from accept4, and Read and Write pass MSG_DONTWAIT on each call.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ErrorFromErrno(errno, "fcntl");
  }
  return fd;
}

class UnixNamedPipes : public NamedPipes {
 public:
  explicit UnixNamedPipes(std::string folder) : folder_(std::move(folder)) {}

  Result<std::unique_ptr<PipeListener>> Listen(std::string_view name,
                                               std::string_view security_descriptor) override {
    KV_ASSIGN_OR_RETURN(std::string socket_name, named_pipe_internal::PipeSocketName(name));
    KV_ASSIGN_OR_RETURN(mode_t mode, named_pipe_internal::SocketModeFromSddl(security_descriptor));
    KV_TRY(CheckFolder());
    std::string path = folder_ + "/" + socket_name;
    KV_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress(path));

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      // Anything other than a socket is left in place and the call fails. lstat judges a link
      // itself, so a link is refused too.
      if (!S_ISSOCK(st.st_mode)) return Win32Error(ERROR_ALREADY_EXISTS, "pipe socket " + path);
      if (ConnectSocket(path)) return Win32Error(ERROR_PIPE_BUSY, "pipe " + std::string(name));
      ::unlink(path.c_str());  // a socket that nobody serves any more
    }

    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ErrorFromErrno(errno, "socket");
    UniqueFd fd(s);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      return ErrorFromErrno(errno, "bind " + path);
    }
    // bind creates the file with a mode shaped by the umask. Until listen runs, connects are
    // refused, so setting the mode first means no client gets in under the wrong one.
    if (chmod(path.c_str(), mode) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
      // unlink may overwrite errno, so the cause is saved first.
      int e = errno;
      ::unlink(path.c_str());
      return ErrorFromErrno(e, "listen " + path);
    }
    int w = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) {
      int e = errno;
      ::unlink(path.c_str());
      return ErrorFromErrno(e, "eventfd");
    }
    return std::unique_ptr<PipeListener>(
        new UnixPipeListener(std::move(fd), UniqueFd(w), std::move(path)));
  }

  Result<std::unique_ptr<PipeConnection>> Dial(std::string_view name,
                                               const PipeDialOptions& options) override {
    KV_ASSIGN_OR_RETURN(std::string socket_name, named_pipe_internal::PipeSocketName(name));
    KV_ASSIGN_OR_RETURN(UniqueFd fd, ConnectSocket(folder_ + "/" + socket_name));
    // Checked before the connection is handed out, so a refused server receives no bytes. The uid
    // is the one the kernel noted when the server called listen.
    if (options.require_local_system_server) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return ErrorFromErrno(errno, "pipe server identity");
      }
      if (cred.uid != 0) {
        return Win32Error(ERROR_ACCESS_DENIED, "pipe server is not LocalSystem");
      }
    }
    // Without a uid the connection holds no client object, so Client() returns null on this end.
    return std::unique_ptr<PipeConnection>(new UnixPipeConnection(std::move(fd), std::nullopt));
  }

 private:
  // The folder must belong to this process's user and be writable by nobody else,
  // so that no other account can put a socket of its own in the pipe's place.
  Result<> CheckFolder() {
    if (auto made = MakeDirs(folder_, 0755); !made) {
      return ErrorFromErrno(made.error().code().value(), "pipe folder " + folder_);
    }
    struct stat st {};
    if (lstat(folder_.c_str(), &st) != 0) return ErrorFromErrno(errno, "pipe folder " + folder_);
    // Others may read and enter the folder but not write to it: 0755 & 022 is 0 and passes, while
    // 0775 & 022 is 020 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
      return Win32Error(ERROR_ACCESS_DENIED, "pipe folder " + folder_);
    }
    return {};
  }

  std::string folder_;
};

class SystemPipes : public NamedPipes {
 public:
  Result<std::unique_ptr<PipeListener>> Listen(std::string_view name,
                                               std::string_view sddl) override {
    KV_ASSIGN_OR_RETURN(NamedPipes * pipes, Get());
    return pipes->Listen(name, sddl);
  }
  Result<std::unique_ptr<PipeConnection>> Dial(std::string_view name,
                                               const PipeDialOptions& options) override {
    KV_ASSIGN_OR_RETURN(NamedPipes * pipes, Get());
    return pipes->Dial(name, options);
  }

 private:
  Result<NamedPipes*> Get() {
    // The first Listen or Dial does this work, and threads arriving meanwhile wait until it is
    // done.
    std::call_once(once_, [this] {
      auto machine = CurrentMachine();
      if (machine) pipes_ = NewUnixNamedPipes((*machine)->pipe_folder);
    });
    if (!pipes_) {
      auto machine = CurrentMachine();
      return machine.error();
    }
    return pipes_.get();
  }

  std::once_flag once_;
  std::unique_ptr<NamedPipes> pipes_;
};

}  // namespace

std::unique_ptr<NamedPipes> NewUnixNamedPipes(std::string folder) {
  return std::make_unique<UnixNamedPipes>(std::move(folder));
}

NamedPipes& SystemNamedPipes() {
  // Not destroyed at exit, so the reference stays usable for threads and destructors that run
  // late. Nothing is looked up until the first pipe call.
  static SystemPipes* pipes = new SystemPipes();
  return *pipes;
}

}  // namespace kv::platform
