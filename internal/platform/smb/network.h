#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::platform {

// One network interface of this host.
struct NetInterface {
  int index = 0;
  std::string name;
};

// A connected UDP socket. Not thread-safe; closed when destroyed.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Sets the time by which every later Send and Receive must finish; a call that
  // cannot finish in time fails with ERROR_TIMEOUT.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Sends `datagram` as one datagram.
  virtual Result<> Send(ByteView datagram) = 0;
  // Receives one datagram of at most `max_size` bytes (a longer one is cut).
  virtual Result<Bytes> Receive(std::size_t max_size) = 0;
};

// The IP network facilities of the host: interface listing, TCP connects and UDP
// datagrams. Errors carry Windows codes (ERROR_TIMEOUT, ERROR_CONNECTION_REFUSED,
// ERROR_HOST_UNREACHABLE, ...). Implementations are thread-safe.
class Network {
 public:
  virtual ~Network() = default;

  // The interfaces of the host, up or down.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;

  // The addresses of interface `iface`, each as 4 bytes (IPv4) or 16 (IPv6).
  virtual Result<std::vector<Bytes>> Addresses(const NetInterface& iface) = 0;

  // Opens a TCP connection to `host` (a name or an address) on `port` within
  // `timeout` and closes it at once.
  virtual Result<> ProbeTcp(const std::string& host, std::uint16_t port,
                            std::chrono::nanoseconds timeout) = 0;

  // A UDP socket connected to `address` (a literal IP address) on `port`, made
  // within `timeout`.
  virtual Result<std::unique_ptr<DatagramSocket>> DialUdp(const std::string& address,
                                                          std::uint16_t port,
                                                          std::chrono::nanoseconds timeout) = 0;
};

// The process-wide stand-in over plain sockets and getifaddrs(3).
Network& SystemNetwork();

}  // namespace kv::platform
