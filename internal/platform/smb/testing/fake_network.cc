/*
 * Implements an in-memory network whose answers are set up in advance and whose calls are
 * recorded. DialUdp appends an exchange and returns a Socket that knows its index; sends are
 * stored in that exchange, and receives pass all of them to the responder. Failed probes and
 * receives move the clock, if there is one, forward by the time-out. State is guarded by one
 * mutex, which is released while a responder runs.
 */
#include "internal/platform/smb/testing/fake_network.h"

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

class FakeNetwork::Socket final : public DatagramSocket {
 public:
  // Refers to the exchange by index, because a later dial may reallocate the vector and invalidate
  // a pointer. The network must outlive the socket.
  Socket(FakeNetwork& net, std::size_t exchange) : net_(net), exchange_(exchange) {}
  // Ignored: a failed receive takes the time-out given to DialUdp.
  void SetDeadline(std::chrono::steady_clock::time_point) override {}
  Result<> Send(ByteView datagram) override {
    net_.Record(exchange_, datagram);
    return {};
  }
  Result<Bytes> Receive(std::size_t max_size) override {
    KV_ASSIGN_OR_RETURN(Bytes reply, net_.Answer(exchange_));
    // Cuts like a datagram read: a reply of 5 bytes with a limit of 4 yields the first 4.
    if (reply.size() > max_size) reply.resize(max_size);
    return reply;
  }

 private:
  FakeNetwork& net_;
  const std::size_t exchange_;
};

void FakeNetwork::AddInterface(const std::string& name, Result<std::vector<Bytes>> addresses) {
  std::lock_guard lock(mu_);
  // Indexes count from 1 in the order of the calls.
  interfaces_.push_back({{static_cast<int>(interfaces_.size()) + 1, name}, std::move(addresses)});
}

void FakeNetwork::FailInterfaces(Error error) {
  std::lock_guard lock(mu_);
  interfaces_error_ = std::move(error);
}

void FakeNetwork::AddressesAppearAfter(int listings) {
  std::lock_guard lock(mu_);
  appear_after_ = listings;
}

void FakeNetwork::ScriptTcp(std::vector<Result<>> results, Result<> then) {
  std::lock_guard lock(mu_);
  tcp_script_.assign(results.begin(), results.end());
  tcp_then_ = std::move(then);
}

void FakeNetwork::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeNetwork::FailUdpDial(Error error) {
  std::lock_guard lock(mu_);
  udp_dial_error_ = std::move(error);
}

int FakeNetwork::interface_listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

std::vector<FakeNetwork::TcpCall> FakeNetwork::tcp_calls() const {
  std::lock_guard lock(mu_);
  return tcp_calls_;
}

std::vector<FakeNetwork::UdpExchange> FakeNetwork::udp_exchanges() const {
  std::lock_guard lock(mu_);
  return udp_;
}

Result<std::vector<NetInterface>> FakeNetwork::Interfaces() {
  std::lock_guard lock(mu_);
  ++listings_;
  if (interfaces_error_) return *interfaces_error_;
  std::vector<NetInterface> out;
  // The current call is already counted: with AddressesAppearAfter(2), listings 1 and 2 are empty
  // and the third shows the interfaces. Listings that fail count as well.
  if (listings_ <= appear_after_) return out;
  for (const auto& i : interfaces_) out.push_back(i.iface);
  return out;
}

Result<std::vector<Bytes>> FakeNetwork::Addresses(const NetInterface& iface) {
  std::lock_guard lock(mu_);
  for (const auto& i : interfaces_) {
    if (i.iface.name == iface.name) return i.addresses;
  }
  return Win32Error(ERROR_NOT_FOUND, "interface " + iface.name);
}

Result<> FakeNetwork::ProbeTcp(const std::string& host, std::uint16_t port,
                               std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  tcp_calls_.push_back({host, port, timeout});
  Result<> r = tcp_then_;
  if (!tcp_script_.empty()) {
    r = tcp_script_.front();
    tcp_script_.pop_front();
  }
  // Only a failure costs time; a successful probe leaves the clock where it was.
  if (!r && clock_ != nullptr) clock_->Advance(timeout);
  return r;
}

Result<std::unique_ptr<DatagramSocket>> FakeNetwork::DialUdp(const std::string& address,
                                                             std::uint16_t port,
                                                             std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  // A failed dial is not recorded and does not advance the clock.
  if (udp_dial_error_) return *udp_dial_error_;
  udp_.push_back({address, port, timeout, {}});
  return std::unique_ptr<DatagramSocket>(new Socket(*this, udp_.size() - 1));
}

void FakeNetwork::Record(std::size_t exchange, ByteView datagram) {
  std::lock_guard lock(mu_);
  udp_[exchange].sent.emplace_back(datagram.begin(), datagram.end());
}

Result<Bytes> FakeNetwork::Answer(std::size_t exchange) {
  Responder responder;
  std::vector<Bytes> sent;
  std::chrono::nanoseconds timeout{};
  {
    // Copies what the responder needs so that it runs unlocked; it may then call back into this
    // network, for instance udp_exchanges, without deadlock.
    std::lock_guard lock(mu_);
    responder = responder_;
    sent = udp_[exchange].sent;
    timeout = udp_[exchange].timeout;
  }
  Result<Bytes> r =
      responder ? responder(sent) : Result<Bytes>(Win32Error(ERROR_TIMEOUT, "receive"));
  if (!r && clock_ != nullptr) clock_->Advance(timeout);
  return r;
}

}  // namespace kv::platform::testing
