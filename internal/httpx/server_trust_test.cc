// Who the server serves, and how it holds up under load: the owner check against
// real clients of other accounts, the connection cap, descriptor exhaustion,
// handlers that block or throw.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/httpx/test_util.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/proc/testing/fake_socket_owners.h"

namespace kv::httpx {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::StartServer;

// Asks for the connection to be closed so that the forked client, which reads up to the peer's
// close, returns once the reply is complete instead of waiting out its 5 s.
std::string GetAs(std::uint32_t uid, std::uint16_t port) {
  return testing::ExchangeAs(uid, port,
                             "GET /secret HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
}

TEST(ServerTrustTest, ServesOnlyTheAccountsItAdmits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other accounts";
  // An empty `allowed` stands for the server's effective uid, which is 0 here because the test is
  // skipped otherwise. A list replaces that default rather than adding to it, so root has to be
  // named in {4242, 0} to be served.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> allowed;
    std::uint32_t client;
    bool served;
  } cases[] = {
      {"by default, this process's account", {}, 0, true},
      {"by default, not another account", {}, 4242, false},
      {"by default, not nobody", {}, 65534, false},
      {"an account that is admitted", {4242, 0}, 4242, true},
      {"root beside it", {4242, 0}, 0, true},
      {"a third account", {4242, 0}, 4243, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Incremented on a worker thread and read by the test, hence atomic. It shows that a refused
    // client never reached the handler, not just that its reply was missing.
    std::atomic<int> handled{0};
    ServerOptions o;
    o.allowed_uids = c.allowed;
    auto s = StartServer(o, [&](const Request&, ResponseWriter& w) {
      ++handled;
      (void)w.Reply(200, {}, "secret");
    });
    // ExchangeAs returns a text in brackets when the child could not connect or could not change
    // its account. An empty result therefore means that the connection was made and no byte came
    // back.
    const std::string got = GetAs(c.client, s.port);
    if (c.served) {
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
      EXPECT_EQ(handled.load(), 1);
    } else {
      EXPECT_EQ(got, "");  // closed without an answer
      EXPECT_EQ(handled.load(), 0);
    }
  }
}

TEST(ServerTrustTest, AConnectionWhoseOwnerIsUnknownIsClosed) {
  // Stands in for the system lookup and is set up with a "not found" error. The options hold only
  // a raw pointer to it, so it is declared before the server and outlives it.
  platform::testing::FakeSocketOwners owners(
      platform::Win32Error(platform::ERROR_NOT_FOUND, "find the owner"));
  std::atomic<int> handled{0};
  ServerOptions o;
  o.socket_owners = &owners;
  auto s = StartServer(o, [&](const Request&, ResponseWriter& w) {
    ++handled;
    (void)w.Reply(200, {}, "x");
  });
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.Read(5s), "");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(handled.load(), 0);
  // One connection costs one lookup: a failed lookup is final and is not tried again.
  EXPECT_EQ(owners.lookups(), 1);
}

TEST(ServerTrustTest, ConnectionsOverTheCapAreClosedAtAccept) {
  ServerOptions o;
  o.max_connections = 4;
  // With the idle and read timeouts left at zero, the held connections may stay idle without
  // limit, so they keep their places until the test drops one.
  o.read_header_timeout = 30s;
  auto s = StartServer(o, [](const Request&, ResponseWriter& w) { (void)w.Reply(200, {}, "ok"); });
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // A reply proves that the server has accepted this connection and counted it, so all four
    // places are taken before the fifth client connects.
    ASSERT_NE(held.back()->Read(5s, "ok").find("200 OK"), std::string::npos);
  }
  RawConn over(s.port);
  // The system completes the TCP handshake from the listen queue before the server accepts, so
  // even a connection over the cap connects first and is closed afterwards.
  ASSERT_TRUE(over.connected());
  (void)over.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(over.Read(5s), "");
  EXPECT_TRUE(over.closed());
  // A place that frees up is taken again.
  held.pop_back();
  std::string got;
  // The server learns of the dropped connection a little later, so the first attempts may still be
  // over the cap and get nothing. Each attempt closes its own connection before the next one.
  for (int i = 0; i < 50 && got.find("200 OK") == std::string::npos; ++i) {
    RawConn again(s.port);
    (void)again.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    got = again.Read(2s, "ok");
    if (got.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(got.find("200 OK"), std::string::npos);
}

// Handlers that block hold up only their own connections: the others are served
// meanwhile, more of them than the server has I/O threads.
TEST(ServerTrustTest, BlockingHandlersDoNotStarveTheOthers) {
  constexpr int kBlocked = 16;
  // Opens when all 16 handlers are inside their wait, so the polls below run while every one of
  // them is blocked.
  std::latch entered(kBlocked);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = StartServer({}, [&](const Request& req, ResponseWriter& w) {
    if (req.path == "/block") {
      entered.count_down();
      released.wait();
    }
    (void)w.Reply(200, {}, "done");
  });
  std::vector<std::future<Result<ClientResponse>>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(
        std::async(std::launch::async, [&] { return Send({.url = s.url("/block")}); }));
  }
  entered.wait();
  for (int i = 0; i < 50; ++i) {
    // The timeout makes a starved poll fail after 5 s instead of hanging the test.
    auto r = Send({.url = s.url("/poll")}, CallOptions::Timeout(5s));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ReadAll().value_or(""), "done");
  }
  // Has to come before the futures are collected, as the blocked requests cannot finish until
  // then.
  release.set_value();
  for (auto& f : blocked) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->ReadAll().value_or(""), "done");
  }
}

// A handler that throws gets a 500 and the server goes on serving.
TEST(ServerTrustTest, AThrowingHandlerGets500AndServingGoesOn) {
  // The two throws differ in what has been sent. Before any reply the server can still answer 500;
  // after Begin the status line is already out, so all it can do is cut the body off.
  auto s = StartServer({}, [](const Request& req, ResponseWriter& w) {
    if (req.path == "/throw") throw std::runtime_error("broken handler");
    if (req.path == "/throw-late") {
      (void)w.Begin(200, {});
      (void)w.Write(AsBytes("part"));
      throw std::runtime_error("broken stream");
    }
    (void)w.Reply(200, {}, "fine");
  });
  auto thrown = Send({.url = s.url("/throw")});
  ASSERT_TRUE(thrown.has_value()) << thrown.error().message();
  EXPECT_EQ(thrown->status(), 500);
  auto late = Send({.url = s.url("/throw-late")});
  // The 200 header arrived before the throw, so Send succeeds and the failure appears only when
  // the body is read.
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_FALSE(late->ReadAll().has_value());  // cut off
  // An exception that escaped a thread would end the whole process, so this reply also shows that
  // the server caught both.
  auto fine = Send({.url = s.url("/")});
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->ReadAll().value_or(""), "fine");
}

// Counts the entries of /proc/self/fd, or gives -1 when the folder cannot be opened. With 10
// descriptors open the loop sees 13 entries and the result is 10.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n - 3;  // ".", ".." and the folder's own descriptor
}

// Out of descriptors, accepting waits and tries again: the clients that queued
// meanwhile are all served once descriptors are free again.
TEST(ServerTrustTest, RunningOutOfDescriptorsIsWaitedOut) {
  constexpr int kClients = 20;
  ServerOptions o;
  // Limits only the wait between requests. No header or read deadline is set, so clients may queue
  // for as long as the shortage lasts.
  o.idle_timeout = 100ms;
  auto s = StartServer(o, [](const Request&, ResponseWriter& w) { (void)w.Reply(200, {}, "ok"); });
  ASSERT_TRUE(Send({.url = s.url()}).has_value());  // the server's threads run
  std::vector<std::unique_ptr<RawConn>> clients;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Client and server share one process and so one descriptor limit, which means the client
  // sockets have to exist before it is lowered. They connect through the listen queue even if the
  // server has not accepted them yet.
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawConn>(s.port));
  // Only the soft limit changes, so it can be raised again later. Lowering it closes nothing
  // already open, but new descriptors must be numbered below it: with 0 to 59 in use, a limit of
  // 60 leaves none.
  rlimit tight = original;
  // No descriptor left for the server to accept with (nor for the lookup).
  tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& c : clients) {
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Keeps the shortage in place long enough for the server to run into it while clients are
  // waiting.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  int served = 0;
  for (auto& c : clients) {
    if (c->Read(5s, "ok").find("200 OK") != std::string::npos) ++served;
  }
  EXPECT_EQ(served, kClients);
}

}  // namespace
}  // namespace kv::httpx
