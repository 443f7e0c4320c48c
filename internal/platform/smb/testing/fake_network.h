#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/platform/smb/network.h"

namespace kv::platform::testing {

// Network for tests. Interfaces and their addresses are set up front; TCP probes
// answer from a script; UDP exchanges are answered by a responder that sees each
// sent datagram. A failing TCP probe or UDP receive advances the given FakeClock by
// its time-out, as a real dial or read would take that long. Thread-safe.
class FakeNetwork final : public Network {
 public:
  struct TcpCall {
    std::string host;
    std::uint16_t port = 0;
    std::chrono::nanoseconds timeout{};
  };
  struct UdpExchange {
    std::string address;
    std::uint16_t port = 0;
    std::chrono::nanoseconds timeout{};
    std::vector<Bytes> sent;
  };
  // Answers one received datagram: the reply, or a failure (ERROR_TIMEOUT for
  // silence). `sent` is everything sent on the socket so far.
  using Responder = std::function<Result<Bytes>(const std::vector<Bytes>& sent)>;

  explicit FakeNetwork(FakeClock* clock = nullptr) : clock_(clock) {}

  // An interface with `addresses` (4 or 16 bytes each), or whose address listing
  // fails when `addresses` holds an error.
  void AddInterface(const std::string& name, Result<std::vector<Bytes>> addresses);
  // Makes the interface listing fail.
  void FailInterfaces(Error error);
  // Calls the listing of interfaces before the addresses appear: until then the
  // listing is empty.
  void AddressesAppearAfter(int listings);
  // The results of the next TCP probes; then `then` for every later one.
  void ScriptTcp(std::vector<Result<>> results, Result<> then);
  void SetResponder(Responder responder);
  // Makes DialUdp fail.
  void FailUdpDial(Error error);

  int interface_listings() const;
  std::vector<TcpCall> tcp_calls() const;
  std::vector<UdpExchange> udp_exchanges() const;

  Result<std::vector<NetInterface>> Interfaces() override;
  Result<std::vector<Bytes>> Addresses(const NetInterface& iface) override;
  Result<> ProbeTcp(const std::string& host, std::uint16_t port,
                    std::chrono::nanoseconds timeout) override;
  Result<std::unique_ptr<DatagramSocket>> DialUdp(const std::string& address, std::uint16_t port,
                                                  std::chrono::nanoseconds timeout) override;

 private:
  class Socket;
  friend class Socket;
  Result<Bytes> Answer(std::size_t exchange);
  void Record(std::size_t exchange, ByteView datagram);

  FakeClock* const clock_;
  mutable std::mutex mu_;
  struct Iface {
    NetInterface iface;
    Result<std::vector<Bytes>> addresses;
  };
  std::vector<Iface> interfaces_;          // Guarded by mu_.
  std::optional<Error> interfaces_error_;  // Guarded by mu_.
  int appear_after_ = 0;                   // Guarded by mu_.
  int listings_ = 0;                       // Guarded by mu_.
  std::deque<Result<>> tcp_script_;        // Guarded by mu_.
  Result<> tcp_then_;                      // Guarded by mu_.
  std::vector<TcpCall> tcp_calls_;         // Guarded by mu_.
  Responder responder_;                    // Guarded by mu_.
  std::optional<Error> udp_dial_error_;    // Guarded by mu_.
  std::vector<UdpExchange> udp_;           // Guarded by mu_.
};

}  // namespace kv::platform::testing
