/*
 * Runs SystemNetwork against the host's own loopback interface, with each test playing the remote
 * peer itself where one is needed. Bound supplies a kernel-chosen port, and the test then probes
 * or dials that port. No second thread is required, because the kernel completes a TCP connection
 * into the listen backlog and queues a UDP datagram without the peer running. Failures from
 * refusal and silence are compared as Win32 codes.
 */
#include "internal/platform/smb/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// A socket of `type` bound to 127.0.0.1 on a free port.
UniqueFd Bound(int type, std::uint16_t& port) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port field is still zero here, which asks the kernel for a free port; getsockname then
  // overwrites addr with the one it chose.
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(SystemNetworkTest, LoopbackInterfaceHasItsAddress) {
  auto interfaces = SystemNetwork().Interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                         [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  auto addresses = SystemNetwork().Addresses(*lo);
  ASSERT_TRUE(addresses);
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), Bytes{127, 0, 0, 1}), addresses->end());
}

TEST(SystemNetworkTest, TcpProbe) {
  std::uint16_t port = 0;
  UniqueFd listener = Bound(SOCK_STREAM, port);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  EXPECT_TRUE(SystemNetwork().ProbeTcp("127.0.0.1", port, 2s));
  // With the listener closed nothing accepts on this port, so the same probe must now be refused
  // instead of timing out.
  ASSERT_TRUE(listener.Close());
  auto refused = SystemNetwork().ProbeTcp("127.0.0.1", port, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Win32CodeOf(refused.error()), ERROR_CONNECTION_REFUSED);
}

TEST(SystemNetworkTest, DatagramExchangeAndDeadline) {
  std::uint16_t port = 0;
  UniqueFd server = Bound(SOCK_DGRAM, port);
  auto socket = SystemNetwork().DialUdp("127.0.0.1", port, 1s);
  ASSERT_TRUE(socket) << socket.error().message();
  (*socket)->SetDeadline(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE((*socket)->Send(Bytes{1, 2, 3}));
  std::uint8_t buf[16];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n =
      recvfrom(server.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 3);
  const std::uint8_t reply[] = {9, 8, 7, 6, 5};
  ASSERT_EQ(
      sendto(server.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len),
      5);
  // The reply has five bytes and the limit is four, so the datagram comes back cut to 9, 8, 7, 6
  // and is not an error.
  auto got = (*socket)->Receive(4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{9, 8, 7, 6}));

  (*socket)->SetDeadline(std::chrono::steady_clock::now());
  // The deadline has already passed and no second reply was sent, so this receive has to end in a
  // time-out.
  auto silent = (*socket)->Receive(16);
  ASSERT_FALSE(silent);
  EXPECT_EQ(Win32CodeOf(silent.error()), ERROR_TIMEOUT);

  EXPECT_FALSE(SystemNetwork().DialUdp("not an address", 137, 1s));
}

}  // namespace
}  // namespace kv::platform
