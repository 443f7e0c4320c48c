/*
 * Runs the Windows PE steps against the fakes of TestEnv: environment variables from a map,
 * scripted interfaces, TCP dials and UDP replies, and a clock that moves without real waiting.
 * Tests check the results and also the recorded sleeps, dials and exchanges, since timing and
 * retry counts are part of the behaviour. The last test goes through ConnectSMB to show the steps
 * working together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/transport/nbstat_test_util.h"
#include "internal/transport/testing_env.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using platform::Win32Error;
using testing::NameEntry;
using testing::NBStatReply;

// Reads the transaction ID from the first two bytes of a query, high byte first, so that a fake
// reply can repeat it. The request must hold at least two bytes.
std::uint16_t IdOf(const Bytes& request) {
  return static_cast<std::uint16_t>((request[0] << 8) | request[1]);
}

// The drive must be exactly "X:" apart from case; a leading space or a trailing backslash already
// makes it another value.
TEST(RunningOnWinPETest, Table) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"X:", true},   {"x:", true},    {"C:", false}, {std::nullopt, false},
      {" X:", false}, {"X:\\", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::TestEnv t;
    // An unset variable is left out of the map, which keeps it apart from the row that sets an
    // empty value.
    if (c.value) t.vars["SystemDrive"] = *c.value;
    EXPECT_EQ(runningOnWinPE(t.env), c.want);
  }
}

TEST(HasNonLoopbackIPv4Test, Table) {
  struct Iface {
    std::string name;
    // Holds an error for an interface whose addresses cannot be read.
    Result<std::vector<Bytes>> addresses;
  };
  const Bytes mapped_private = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const Bytes mapped_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const Bytes v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<Iface> interfaces;
    bool fail_listing;
    bool want;
  };
  const std::vector<Case> cases = {
      {"loopback only", {{"lo", std::vector<Bytes>{{127, 0, 0, 1}, {127, 9, 9, 9}}}}, false, false},
      {"private address",
       {{"lo", std::vector<Bytes>{{127, 0, 0, 1}}}, {"eth0", std::vector<Bytes>{{192, 168, 1, 5}}}},
       false,
       true},
      {"link-local counts", {{"eth0", std::vector<Bytes>{{169, 254, 3, 4}}}}, false, true},
      {"IPv4-mapped", {{"eth0", std::vector<Bytes>{v6, mapped_private}}}, false, true},
      {"IPv4-mapped loopback", {{"eth0", std::vector<Bytes>{mapped_loopback}}}, false, false},
      {"IPv6 only", {{"eth0", std::vector<Bytes>{v6}}}, false, false},
      {"failing interface is skipped",
       {{"eth0", Win32Error(platform::ERROR_GEN_FAILURE)},
        {"eth1", std::vector<Bytes>{{10, 1, 2, 3}}}},
       false,
       true},
      {"listing fails", {{"eth0", std::vector<Bytes>{{10, 1, 2, 3}}}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestEnv t;
    for (const auto& i : c.interfaces) t.network.AddInterface(i.name, i.addresses);
    // That row also has an interface with a usable address, so its false can come just from the
    // failed listing.
    if (c.fail_listing) t.network.FailInterfaces(Win32Error(platform::ERROR_GEN_FAILURE));
    EXPECT_EQ(hasNonLoopbackIPv4(t.env), c.want);
  }
}

class WaitTest : public ::testing::Test {
 protected:
  testing::TestEnv t;
};

// With an address present and the first dial succeeding, neither phase sleeps. The recorded dial
// pins the SMB port and the 2 s dial timeout.
TEST_F(WaitTest, AddressPresentAtOnceNeedsNoSleep) {
  t.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
  waitForWinPENetwork("nas", 90s, t.env);
  EXPECT_TRUE(t.clock.sleeps.empty());
  ASSERT_EQ(t.network.tcp_calls().size(), 1u);
  EXPECT_EQ(t.network.tcp_calls()[0].host, "nas");
  EXPECT_EQ(t.network.tcp_calls()[0].port, 445);
  EXPECT_EQ(t.network.tcp_calls()[0].timeout, 2s);
}

// Three looks find no address and each is followed by a 300 ms sleep; the fourth look succeeds, so
// 900 ms pass in place of the 90 s limit.
TEST_F(WaitTest, AddressAppearingLaterEndsTheWait) {
  t.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
  t.network.AddressesAppearAfter(3);
  waitForWinPENetwork("", 90s, t.env);
  EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::nanoseconds>(3, 300ms));
  EXPECT_TRUE(t.network.tcp_calls().empty());  // no host, no probe
}

// A loopback address does not end the wait. 90 s in steps of 300 ms make 300 sleeps, and as
// nothing of the limit is left, the server is not dialled even though a host is given.
TEST_F(WaitTest, NoAddressForTheWholeLimitRunsNoProbe) {
  t.network.AddInterface("lo", std::vector<Bytes>{{127, 0, 0, 1}});
  Time start = t.clock.Now();
  waitForWinPENetwork("nas", 90s, t.env);
  EXPECT_EQ(t.clock.sleeps.size(), 300u);
  EXPECT_EQ(t.clock.Now() - start, 90s);
  EXPECT_TRUE(t.network.tcp_calls().empty());
}

TEST_F(WaitTest, FailingProbesStopAtTheProbeDeadline) {
  t.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
  t.network.ScriptTcp({}, Win32Error(platform::ERROR_TIMEOUT, "dial nas"));
  Time start = t.clock.Now();
  waitForWinPENetwork("nas", 90s, t.env);
  // Each failed dial takes its 2 s, then 400 ms pass: attempts at 0, 2.4, 4.8 and 7.2 s.
  EXPECT_EQ(t.network.tcp_calls().size(), 4u);
  // The window is checked before an attempt and does not cut one short: the dial begun at 7.2 s
  // ends at 9.2 s, its pause at 9.6 s, and the next check is past 8 s.
  EXPECT_EQ(t.clock.Now() - start, 9600ms);
}

// Two refused dials are each followed by a 400 ms pause; the third succeeds and returns without
// another pause.
TEST_F(WaitTest, ProbeSucceedingOnTheThirdTry) {
  t.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
  t.network.ScriptTcp({Win32Error(platform::ERROR_CONNECTION_REFUSED),
                       Win32Error(platform::ERROR_CONNECTION_REFUSED)},
                      Result<>());
  waitForWinPENetwork("nas", 90s, t.env);
  EXPECT_EQ(t.network.tcp_calls().size(), 3u);
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::nanoseconds>{400ms, 400ms}));
}

class ResolveTest : public ::testing::Test {
 protected:
  // Makes the fake server answer each query with `names` under the ID of the latest request. The
  // list is captured by value because the responder is called after this method has returned.
  void AnswerWith(std::vector<NameEntry> names) {
    t.network.SetResponder([names](const std::vector<Bytes>& sent) -> Result<Bytes> {
      return NBStatReply(IdOf(sent.back())).Names(names).Build();
    });
  }
  testing::TestEnv t;
  const std::string root = "\\\\192.168.1.20\\backup";
  // The slash before "pc1" is deliberate input: it shows that the part behind the share is not
  // normalised.
  const std::string path = "\\\\192.168.1.20\\backup/pc1";
};

// The server reports two names, and the one with suffix 0x20 is taken although it comes second.
// The first reply is good, so there is one exchange.
TEST_F(ResolveTest, IPv4HostBecomesItsNetBIOSName) {
  AnswerWith({{"WKS01", 0x00, 0}, {"FILESRV", 0x20, 0}});
  auto [new_root, new_path] = resolveWinPESMBUNC(root, path, t.env);
  EXPECT_EQ(new_root, "\\\\FILESRV\\backup");
  EXPECT_EQ(new_path, "\\\\FILESRV\\backup/pc1");
  auto exchanges = t.network.udp_exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].address, "192.168.1.20");
  EXPECT_EQ(exchanges[0].port, 137);
  EXPECT_EQ(exchanges[0].timeout, 1500ms);
  ASSERT_EQ(exchanges[0].sent.size(), 1u);
  // The transaction ID is the low 16 bits of the clock in nanoseconds.
  auto id = static_cast<std::uint16_t>(t.clock.Now().UnixNanos() & 0xFFFF);
  // The ID can be computed again here because nothing in the lookup moved the fake clock.
  EXPECT_EQ(exchanges[0].sent[0], nbStatQuery(id));
}

// Each row makes both queries fail, so root and path come back unchanged after exactly two
// exchanges.
TEST_F(ResolveTest, HostIsKeptWhenTheLookupFails) {
  using Responder = platform::testing::FakeNetwork::Responder;
  // Builds a responder whose reply ID is off by `id_delta`: 1 gives a reply to some other query, 0
  // a matching one.
  auto answer = [](std::uint16_t id_delta, std::vector<NameEntry> names) -> Responder {
    return [=](const std::vector<Bytes>& sent) -> Result<Bytes> {
      return NBStatReply(static_cast<std::uint16_t>(IdOf(sent.back()) + id_delta))
          .Names(names)
          .Build();
    };
  };
  struct Case {
    const char* name;
    Responder responder;
    std::size_t exchanges;
  };
  // The echoed request carries the right ID and must still not pass as a reply. The row with
  // invalid names also takes two exchanges, which shows that they are refused while the reply is
  // parsed and not later, when the path is rewritten.
  const std::vector<Case> cases = {
      {"wrong transaction", answer(1, {{"FILESRV", 0x20, 0}}), 2},
      {"the request echoed",
       [](const std::vector<Bytes>& sent) -> Result<Bytes> { return sent.back(); }, 2},
      {"silence", nullptr, 2},
      {"only invalid names", answer(0, {{"FILE_SRV", 0x20, 0}, {"-WKS", 0x00, 0}}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each row lets the exchange count start at zero.
    testing::TestEnv local;
    local.network.SetResponder(c.responder);
    auto [new_root, new_path] = resolveWinPESMBUNC(root, path, local.env);
    EXPECT_EQ(new_root, root);
    EXPECT_EQ(new_path, path);
    EXPECT_EQ(local.network.udp_exchanges().size(), c.exchanges);
  }
}

// The first query times out and the second is answered, so a single lost datagram does not cost
// the name.
TEST_F(ResolveTest, SecondExchangeMayAnswer) {
  int calls = 0;
  t.network.SetResponder([&](const std::vector<Bytes>& sent) -> Result<Bytes> {
    if (++calls == 1) return Win32Error(platform::ERROR_TIMEOUT, "receive");
    return NBStatReply(IdOf(sent.back())).Names({{"FILESRV", 0x20, 0}}).Build();
  });
  EXPECT_EQ(resolveWinPESMBUNC(root, path, t.env).first, "\\\\FILESRV\\backup");
  EXPECT_EQ(t.network.udp_exchanges().size(), 2u);
}

// A host name and a plain IPv6 address cause no traffic. The mapped form is looked up under its
// dotted address, and an address with leading zeros is not taken as IPv4, so its host stays.
TEST_F(ResolveTest, OnlyIPv4HostsAreLookedUp) {
  AnswerWith({{"FILESRV", 0x20, 0}});
  struct Case {
    std::string root;
    std::string want;
    std::size_t exchanges;
  };
  const std::vector<Case> cases = {
      {"\\\\nas01\\backup", "\\\\nas01\\backup", 0},
      {"\\\\fe80::1\\backup", "\\\\fe80::1\\backup", 0},
      {"\\\\::ffff:192.168.1.20\\backup", "\\\\FILESRV\\backup", 1},
      {"\\\\192.168.001.020\\backup", "\\\\192.168.001.020\\backup", 0},
  };
  // The rows share one fake network whose record keeps growing, so each is judged by the
  // difference to the count before it.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(resolveWinPESMBUNC(c.root, c.root, t.env).first, c.want);
    auto exchanges = t.network.udp_exchanges();
    EXPECT_EQ(exchanges.size() - before, c.exchanges);
    if (c.exchanges == 1) {
      EXPECT_EQ(exchanges.back().address, "192.168.1.20");
    }
    before = exchanges.size();
  }
}

TEST_F(ResolveTest, ConnectSMBUnderWindowsPEUsesTheName) {
  t.WinPE();
  t.network.AddInterface("eth0", std::vector<Bytes>{{192, 168, 1, 5}});
  AnswerWith({{"FILESRV", 0x20, 0}});
  std::string share = t.dir.Join("share");
  // ConnectSMB checks that the path is a reachable folder, so "pc1" has to exist below the share.
  ASSERT_TRUE(MakeDirs(share + "/pc1", 0700));
  // The share is mapped under the NetBIOS name alone, so connecting depends on the host having
  // been replaced.
  t.connections.MapShare("\\\\FILESRV\\backup", share);
  auto r = ConnectSMB(path, "", "alice", "pw", t.env);
  // Done before the assertions, since a failing ASSERT leaves the test at once and would skip it.
  platform::UnregisterShare("\\\\FILESRV\\backup");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "\\\\FILESRV\\backup/pc1");
  EXPECT_EQ(r->native_path, share + "/pc1");
  ASSERT_EQ(t.connections.adds().size(), 1u);
  EXPECT_EQ(t.connections.adds()[0].remote_name, "\\\\FILESRV\\backup");
  // The port probe still goes to the address, because the wait for the network comes before the
  // host is renamed.
  EXPECT_EQ(t.network.tcp_calls()[0].host, "192.168.1.20");
}

}  // namespace
}  // namespace kv::transport
