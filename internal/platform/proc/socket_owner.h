#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace kv::platform {

// Who is at the other end of a TCP connection on this computer: the account that
// owns the client's socket. A loopback server uses it to serve only the accounts
// it means to, the way Windows keeps a process's command line and session to its
// own user. Thread-safe. Consumers take a SocketOwners& and default to
// SystemSocketOwners().
class SocketOwners {
 public:
  virtual ~SocketOwners() = default;

  // The uid that owns the socket at the other end of the accepted TCP connection
  // `fd` (IPv4 or IPv6, the peer on this computer). Fails with ERROR_NOT_FOUND when
  // no open socket of a process is that end (the peer is on another computer, or
  // it closed its socket already: an orphaned or time-wait end has no owner), and
  // with the system's error when the lookup itself fails.
  virtual Result<std::uint32_t> PeerOwner(int fd) = 0;
};

// The Linux stand-in: the connection's four-tuple looked up through
// NETLINK_SOCK_DIAG (inet_diag, the facility behind `ss -e`); the owner is the
// socket's uid, accepted only for a socket that an open file still holds.
SocketOwners& SystemSocketOwners();

}  // namespace kv::platform
