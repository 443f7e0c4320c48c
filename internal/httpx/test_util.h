#pragma once

// Raw loopback sockets for the package's tests: they send exact bytes and see what
// the peer sent back, byte for byte; and a server started on a port of its own.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpx/server.h"

namespace kv::httpx::testing {

class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what arrives within `wait`; stops early when `until` appears in what was
  // read or the peer closed (closed() tells which).
  std::string Read(std::chrono::milliseconds wait, std::string_view until = {}) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) return out;
    }
  }
  // Waits until the peer closes the connection; false when it did not within `wait`.
  bool WaitClosed(std::chrono::milliseconds wait) {
    Read(wait);
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// A one-shot raw server: accepts one connection, reads the request header and
// answers with exact bytes.
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Accepts one connection, reads until the end of the request header, writes
  // `reply` and closes when `close_after`. Returns the request header as read.
  std::string AnswerOnce(std::string_view reply, bool close_after = true) {
    int c = ::accept(fd_, nullptr, nullptr);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view s = reply;
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close_after) {
      ::close(c);
    } else {
      held_ = c;
    }
    return req;
  }
  void CloseHeld() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }

 private:
  int fd_ = -1;
  int held_ = -1;
  std::uint16_t port_ = 0;
};

// What a client of account `uid` gets for `request` sent on a connection of its
// own to 127.0.0.1:`port`: the bytes of the reply up to the peer's close (at most
// 5 s), "(not connected)", or "(child failed)". The client is a forked child that
// drops to `uid` (the caller runs as root).
inline std::string ExchangeAs(std::uint32_t uid, std::uint16_t port, std::string_view request) {
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(99);
    }
    std::string got = "(not connected)";
    {
      RawConn c(port);
      if (c.connected()) {
        (void)c.Send(request);
        got = c.Read(std::chrono::seconds(5));
      }
    }
    (void)!::write(out[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return got;
}

// A server listening on a free port of 127.0.0.1.
struct Running {
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::string url(std::string_view target = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
  }
};

// Starts a server with options `o` and handler `h` on a free port of 127.0.0.1.
inline Running StartServer(ServerOptions o, Handler h) {
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  Running r;
  r.port = l->port();
  r.server = std::make_unique<Server>(std::move(o), std::move(h));
  r.server->Start(std::move(*l));
  return r;
}

}  // namespace kv::httpx::testing
