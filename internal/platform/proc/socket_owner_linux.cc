#include "internal/platform/proc/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

constexpr char kContext[] = "find the owner of the connection's peer";

// One end of a connection as a v6 address (an IPv4 address in its mapped form) and
// a port in network order.
struct End {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

bool FromSockaddr(const sockaddr_storage& s, End& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    out.address.fill(0);
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, &a.sin_addr, 4);
    out.port = a.sin_port;
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(out.address.data(), &a.sin6_addr, 16);
    out.port = a.sin6_port;
    return true;
  }
  return false;
}

// The address words of an inet_diag identity in its family's layout.
End FromDiag(std::uint8_t family, const __be32 words[4], __be16 port) {
  End out;
  if (family == AF_INET) {
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, &words[0], 4);
  } else {
    std::memcpy(out.address.data(), words, 16);
  }
  out.port = port;
  return out;
}

bool Same(const End& a, const End& b) { return a.address == b.address && a.port == b.port; }

void ToDiag(std::uint8_t family, const End& e, __be32 words[4]) {
  if (family == AF_INET) {
    std::memcpy(&words[0], e.address.data() + 12, 4);
  } else {
    std::memcpy(words, e.address.data(), 16);
  }
}

class LinuxSocketOwners final : public SocketOwners {
 public:
  Result<std::uint32_t> PeerOwner(int fd) override {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return ErrorFromErrno(errno, kContext);
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      return ErrorFromErrno(errno, kContext);
    }
    End server, client;
    if (!FromSockaddr(local, server) || !FromSockaddr(peer, client)) {
      return Win32Error(ERROR_NOT_SUPPORTED, kContext);
    }
    // The client's socket: its own end is our peer, its peer is our end. An IPv4
    // lookup also finds an IPv6 socket that reached us through a mapped address.
    const std::uint8_t family = static_cast<std::uint8_t>(local.ss_family);

    // One netlink socket serves every lookup, so that a process short of
    // descriptors can still tell who its peers are; a failed one is made anew.
    std::lock_guard lock(mu_);
    auto found = Lookup(family, client, server);
    if (!found && Win32CodeOf(found.error()) != ERROR_NOT_FOUND) {
      nl_ = UniqueFd();
      found = Lookup(family, client, server);
    }
    return found;
  }

 private:
  // Called with mu_ held.
  Result<std::uint32_t> Lookup(std::uint8_t family, const End& client, const End& server) {
    if (!nl_.valid()) {
      nl_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!nl_.valid()) return ErrorFromErrno(errno, kContext);
    }
    const int nl = nl_.get();
    const std::uint32_t seq = ++seq_;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = client.port;
    message.request.id.idiag_dport = server.port;
    ToDiag(family, client, message.request.id.idiag_src);
    ToDiag(family, server, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      return ErrorFromErrno(errno, kContext);
    }
    alignas(nlmsghdr) std::array<char, 8192> buf;
    for (;;) {
      pollfd p{nl, POLLIN, 0};
      const int ready = ::poll(&p, 1, 1000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Win32Error(ERROR_TIMEOUT, kContext);
      const ssize_t n = ::recv(nl, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrorFromErrno(errno, kContext);
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;  // an answer to an earlier lookup
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return Win32Error(ERROR_INVALID_DATA, kContext);
          }
          if (e->error == 0) continue;
          if (e->error == -ENOENT) return Win32Error(ERROR_NOT_FOUND, kContext);
          return ErrorFromErrno(-e->error, kContext);
        }
        if (h->nlmsg_type == NLMSG_DONE) return Win32Error(ERROR_NOT_FOUND, kContext);
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Only the client's own socket counts, and only while a process holds it:
        // a closed end (orphaned, or in time-wait) reports no real owner.
        const End own = FromDiag(m->idiag_family, m->id.idiag_src, m->id.idiag_sport);
        const End other = FromDiag(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport);
        if (!Same(own, client) || !Same(other, server) || m->idiag_inode == 0 ||
            m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT) {
          return Win32Error(ERROR_NOT_FOUND, kContext);
        }
        return static_cast<std::uint32_t>(m->idiag_uid);
      }
    }
  }

  std::mutex mu_;
  UniqueFd nl_;            // Guarded by mu_.
  std::uint32_t seq_ = 0;  // Guarded by mu_.
};

}  // namespace

SocketOwners& SystemSocketOwners() {
  static LinuxSocketOwners* owners = new LinuxSocketOwners();
  return *owners;
}

}  // namespace kv::platform
