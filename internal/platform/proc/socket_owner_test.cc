// The owner lookup against real loopback connections, with clients of this
// process and of forked children that drop to other accounts.
#include "internal/platform/proc/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

// A loopback listener of `family` (AF_INET on 127.0.0.1, AF_INET6 on ::1).
struct Loopback {
  UniqueFd fd;
  sockaddr_storage address{};
  socklen_t length = 0;
};

Loopback Listen(int family) {
  Loopback l;
  l.fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(l.address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(l.address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    l.length = sizeof a;
  }
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), l.length), 0);
  EXPECT_EQ(::listen(l.fd.get(), 16), 0);
  EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), &l.length), 0);
  return l;
}

// The listener's address as an IPv4-mapped IPv6 address (for an IPv4 listener).
sockaddr_in6 Mapped(const Loopback& l) {
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(l.address);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = v4.sin_port;
  a.sin6_addr.s6_addr[10] = 0xff;
  a.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return a;
}

// Connects to the listener from a child that runs as `uid` (this process's own
// account when it is -1) through a socket of `family`; the child keeps its socket
// open until `hold` is closed, or closes it before it writes its byte to `ready`
// when `close_first`.
pid_t ConnectAs(int uid, int family, const Loopback& l, const int ready[2], const int hold[2],
                bool close_first) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(ready[0]);
  ::close(hold[1]);
  if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                   ::setresuid(uid, uid, uid) != 0)) {
    ::_exit(99);
  }
  const int s = ::socket(family, SOCK_STREAM, 0);
  int rc = -1;
  if (family == l.address.ss_family) {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&l.address), l.length);
  } else {
    const sockaddr_in6 a = Mapped(l);
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) ::_exit(97);
  if (close_first) ::close(s);
  (void)!::write(ready[1], "R", 1);
  char c;
  (void)!::read(hold[0], &c, 1);
  ::_exit(0);
}

class SocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other accounts";
  }
};

TEST_F(SocketOwnerTest, FindsTheAccountOfThePeersSocket) {
  struct Case {
    const char* name;
    int listen_family;
    int client_family;
    int uid;  // -1: this process's account
    bool client_closed_first;
    std::optional<std::uint32_t> want;  // none: ERROR_NOT_FOUND
  } cases[] = {
      {"IPv4, another account", AF_INET, AF_INET, 4242, false, 4242},
      {"IPv4, nobody", AF_INET, AF_INET, 65534, false, 65534},
      {"IPv4, this account", AF_INET, AF_INET, -1, false, 0},
      {"IPv6, another account", AF_INET6, AF_INET6, 4242, false, 4242},
      {"IPv4 reached through a mapped IPv6 address", AF_INET, AF_INET6, 4242, false, 4242},
      {"IPv4, the client closed its socket", AF_INET, AF_INET, 4242, true, std::nullopt},
      {"IPv6, the client closed its socket", AF_INET6, AF_INET6, 4242, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback l = Listen(c.listen_family);
    ASSERT_TRUE(l.fd.valid());
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ConnectAs(c.uid, c.client_family, l, ready, hold, c.client_closed_first);
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not connect";
    ::close(ready[0]);
    UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    if (c.client_closed_first) {
      // The close has reached this end once reading sees the end of the stream.
      pollfd p{accepted.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    auto owner = SystemSocketOwners().PeerOwner(accepted.get());
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.want) {
      ASSERT_TRUE(owner.has_value()) << owner.error().message();
      EXPECT_EQ(*owner, *c.want);
    } else {
      ASSERT_FALSE(owner.has_value()) << *owner;
      EXPECT_EQ(Win32CodeOf(owner.error()), ERROR_NOT_FOUND) << owner.error().message();
    }
  }
}

TEST_F(SocketOwnerTest, ASocketThatIsNoConnectionFails) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(SystemSocketOwners().PeerOwner(unconnected.get()).has_value());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto owner = SystemSocketOwners().PeerOwner(pair[0]);
  EXPECT_FALSE(owner.has_value());
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kv::platform
