/*
 * Implements the network interface on Linux with BSD sockets, poll and getifaddrs. Sockets are
 * opened non-blocking, so waiting happens in poll, where a deadline can bound it. A TCP probe
 * resolves the host and tries its addresses in turn, while a UDP dial takes a literal address and
 * hands back a connected socket that keeps its own deadline. Helpers pass plain errno values, with
 * 0 for success, and the public methods turn them into Windows codes at the edge.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/smb/network.h"

namespace kv::platform {
namespace {

using std::chrono::steady_clock;

// EAGAIN counts as a timeout alongside the ETIMEDOUT that WaitFd returns, so a send that would
// still block after the wait reports ERROR_TIMEOUT. Errors outside these cases go through the
// general errno mapping.
Error NetError(int err, std::string_view context) {
  switch (err) {
    case ETIMEDOUT:
    case EAGAIN:
      return Win32Error(ERROR_TIMEOUT, context);
    case ECONNREFUSED:
      return Win32Error(ERROR_CONNECTION_REFUSED, context);
    case EHOSTUNREACH:
      return Win32Error(ERROR_HOST_UNREACHABLE, context);
    case ENETUNREACH:
      return Win32Error(ERROR_NETWORK_UNREACHABLE, context);
    default:
      return ErrorFromErrno(err, context);
  }
}

// The lower bound matters because poll takes a negative timeout as "wait forever": a deadline 5 ms
// in the past must give 0, not -5. The upper bound keeps the 64-bit count within int. Fractions
// are dropped, so 0.9 ms left also gives 0, which polls once without waiting.
int MillisUntil(steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes (ETIMEDOUT).
int WaitFd(int fd, short events, std::optional<steady_clock::time_point> deadline) {
  // A signal restarts the wait with the time left worked out afresh, so interruptions don't extend
  // the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, deadline ? MillisUntil(*deadline) : -1);
    // poll also returns a positive count for POLLERR or POLLHUP, so 0 here means "go and try", not
    // success; the caller's next socket call finds the real error.
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Connects the non-blocking socket `fd` to `addr` by `deadline`; 0 or an errno.
int ConnectBy(int fd, const sockaddr* addr, socklen_t len, steady_clock::time_point deadline) {
  if (connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  if (int rc = WaitFd(fd, POLLOUT, deadline); rc != 0) return rc;
  int err = 0;
  socklen_t err_len = sizeof err;
  // Writability only says that the connect has finished, well or badly. SO_ERROR holds its
  // outcome: a refused connection yields ECONNREFUSED here, a completed one 0.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

class UdpSocket final : public DatagramSocket {
 public:
  explicit UdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  void SetDeadline(steady_clock::time_point deadline) override { deadline_ = deadline; }

  Result<> Send(ByteView datagram) override {
    if (int rc = WaitFd(fd_.get(), POLLOUT, deadline_); rc != 0) return NetError(rc, "send");
    if (send(fd_.get(), datagram.data(), datagram.size(), 0) < 0) return NetError(errno, "send");
    return {};
  }

  Result<Bytes> Receive(std::size_t max_size) override {
    // Readiness is only a hint: Linux can report a datagram and then drop it, for instance on a
    // bad checksum, and recv then gives EAGAIN. The loop goes back to waiting under the same
    // deadline.
    for (;;) {
      if (int rc = WaitFd(fd_.get(), POLLIN, deadline_); rc != 0) return NetError(rc, "receive");
      Bytes buf(max_size);
      ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
      // Zero is a valid result for UDP, an empty datagram, and not an end of stream.
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (errno != EAGAIN && errno != EINTR) return NetError(errno, "receive");
    }
  }

 private:
  UniqueFd fd_;
  // While unset, Send and Receive wait without limit.
  std::optional<steady_clock::time_point> deadline_;
};

class SocketNetwork final : public Network {
 public:
  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ErrorFromErrno(errno, "list interfaces");
    std::vector<NetInterface> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      std::string name = a->ifa_name ? a->ifa_name : "";
      // getifaddrs lists an entry per address, so an interface with one IPv4 and two IPv6
      // addresses can turn up several times; only its first entry is kept.
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const NetInterface& i) { return i.name == name; });
      if (!seen) out.push_back({static_cast<int>(if_nametoindex(name.c_str())), name});
    }
    freeifaddrs(list);
    return out;
  }

  Result<std::vector<Bytes>> Addresses(const NetInterface& iface) override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ErrorFromErrno(errno, "list addresses");
    std::vector<Bytes> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // Matching is by name alone and the index is not consulted. An entry may have no address at
      // all, so the null check must come before the family is read.
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr || iface.name != a->ifa_name) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        out.emplace_back(p, p + 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        out.emplace_back(p, p + 16);
      }
    }
    freeifaddrs(list);
    return out;
  }

  Result<> ProbeTcp(const std::string& host, std::uint16_t port,
                    std::chrono::nanoseconds timeout) override {
    // One deadline covers all the addresses: with a 3 s timeout, a first address that uses 2 s
    // leaves 1 s for the rest.
    auto deadline = steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      return Win32Error(ERROR_BAD_NETPATH, "dial " + host + ": " + gai_strerror(rc));
    }
    int last = ETIMEDOUT;
    for (addrinfo* a = res; a; a = a->ai_next) {
      UniqueFd fd(socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid()) {
        last = errno;
        continue;
      }
      // Each failure overwrites the one before, so if no address connects, the caller sees the
      // error of the last one tried.
      last = ConnectBy(fd.get(), a->ai_addr, a->ai_addrlen, deadline);
      if (last == 0) break;
    }
    freeaddrinfo(res);
    if (last != 0) return NetError(last, "dial " + host);
    return {};
  }

  Result<std::unique_ptr<DatagramSocket>> DialUdp(const std::string& address, std::uint16_t port,
                                                  std::chrono::nanoseconds) override {
    // sockaddr_storage is large and aligned enough for either family, and the parse that succeeds
    // decides which view is filled in. Host names are rejected, since inet_pton does no lookup.
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      len = sizeof *in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      len = sizeof *in6;
    } else {
      return Win32Error(ERROR_INVALID_PARAMETER, "dial udp " + address);
    }
    UniqueFd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return NetError(errno, "dial udp " + address);
    // Connecting a UDP socket only sets its peer; it does not wait on the network.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      return NetError(errno, "dial udp " + address);
    }
    return std::unique_ptr<DatagramSocket>(new UdpSocket(std::move(fd)));
  }
};

}  // namespace

Network& SystemNetwork() {
  static SocketNetwork instance;
  return instance;
}

}  // namespace kv::platform
