/*
 * Exercises Forward over real loopback sockets, with a front server that forwards to a backend
 * server. The backend echoes what it received into its reply body, so a test reads the rewritten
 * request from the answer it gets through the front. In each test the backend is declared before
 * the front, so the front is destroyed first and its handlers end while the backend still runs.
 */
#include "internal/httpx/proxy.h"

#include <gtest/gtest.h>

#include "internal/httpx/test_util.h"

namespace kv::httpx {
namespace {

using namespace std::chrono_literals;

struct Backend {
  std::unique_ptr<Server> server;
  std::string address;
};

// Port 0 lets the system choose a free port, so the address is read back from the listener before
// the listener is moved into the server.
Backend StartBackend() {
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  Backend b;
  b.address = l->address();
  b.server = std::make_unique<Server>(ServerOptions{}, [](const Request& req, ResponseWriter& w) {
    // This path answers in two writes plus a trailer, to exercise the streaming side of Forward.
    if (req.path == "/api/stream") {
      (void)w.Begin(201, {{"Trailer", "X-Spyglass-Restore-Error"}, {"X-Up", "1"}});
      (void)w.Write(AsBytes("one,"));
      (void)w.Write(AsBytes("two"));
      (void)w.Finish({{"X-Spyglass-Restore-Error", "disk+full"}});
      return;
    }
    // The missing-Origin mark "-" tells an absent field from an empty one. The 403 below is
    // deliberate: an error status from the backend must be relayed like any other.
    std::string seen =
        req.method + " " + req.target + " host=" + req.headers.Value("Host") +
        " origin=" + (req.headers.Has("Origin") ? req.headers.Value("Origin") : "-") +
        " token=" + req.headers.Value("X-Spyglass-Token") + " hop=" + req.headers.Value("X-Hop") +
        " body=" + req.body;
    (void)w.Reply(403, {{"Content-Type", "application/json"}}, seen);
  });
  b.server->Start(std::move(*l));
  return b;
}

struct Front {
  std::unique_ptr<Server> server;
  std::string address;
};

// The handler captures target by value, because it runs after this function has returned.
Front StartFront(ForwardTarget target) {
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  Front f;
  f.address = l->address();
  f.server = std::make_unique<Server>(
      ServerOptions{},
      [target](const Request& req, ResponseWriter& w) { (void)Forward(req, w, target); });
  f.server->Start(std::move(*l));
  return f;
}

TEST(ForwardTest, RewritesHostAndOriginAndRelaysTheReply) {
  auto back = StartBackend();
  auto front = StartFront({.host = back.address, .base_path = "/"});
  struct Case {
    std::string name;
    Headers headers;
    std::string want_origin;
  };
  std::vector<Case> cases = {
      {"with origin", {{"Origin", "http://" + front.address}}, "http://" + back.address},
      {"without origin", {}, "-"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientRequest req;
    req.method = "POST";
    // The escaped slash must reach the backend as "%2F", which shows that the raw target is
    // forwarded and not a decoded path.
    req.url = "http://" + front.address + "/api/machines?x=%2F";
    req.headers = tc.headers;
    req.headers.Set("X-Spyglass-Token", "tok");
    req.body = "{\"a\":1}";
    auto r = Send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status(), 403);
    EXPECT_EQ(r->headers().Value("Content-Type"), "application/json");
    EXPECT_EQ(r->ReadAll().value_or("?"), "POST /api/machines?x=%2F host=" + back.address +
                                              " origin=" + tc.want_origin +
                                              " token=tok hop= body={\"a\":1}");
  }
}

TEST(ForwardTest, DropsFieldsNamedInConnection) {
  auto back = StartBackend();
  auto front = StartFront({.host = back.address});
  auto port =
      static_cast<std::uint16_t>(std::stoi(front.address.substr(front.address.rfind(':') + 1)));
  // A raw connection lets the test write the Connection field itself, byte for byte.
  testing::RawConn c(port);
  ASSERT_TRUE(
      c.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
             "X-Spyglass-Token: t\r\n\r\n"));
  std::string got = c.Read(5s);
  // An empty value after "hop=" shows that X-Hop was dropped, while "token=t" shows that a field
  // not named in Connection still passes.
  EXPECT_NE(got.find("token=t hop= body="), std::string::npos) << got;
}

TEST(ForwardTest, StreamsChunkedBodiesWithTrailers) {
  auto back = StartBackend();
  auto front = StartFront({.host = back.address, .base_path = "/"});
  auto r = Send({.url = "http://" + front.address + "/api/stream"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 201);
  EXPECT_EQ(r->headers().Value("X-Up"), "1");
  EXPECT_EQ(r->ReadAll().value_or("?"), "one,two");
  EXPECT_EQ(r->trailers().Value("X-Spyglass-Restore-Error"), "disk+full");
}

TEST(ForwardTest, BasePathIsJoinedWithOneSlash) {
  auto back = StartBackend();
  // Trailing slash, no leading slash and the plain form must give the same joined path.
  for (std::string base : {"/base/", "base", "/base"}) {
    SCOPED_TRACE(base);
    auto front = StartFront({.host = back.address, .base_path = base});
    auto r = Send({.url = "http://" + front.address + "/healthz"});
    ASSERT_TRUE(r.has_value());
    // 17 is the length of "GET /base/healthz"; the rest of the echo is not compared.
    EXPECT_EQ(r->ReadAll().value_or("?").substr(0, 17), "GET /base/healthz");
  }
}

TEST(ForwardTest, UnreachableTargetAnswers502WithEmptyBody) {
  // The listener closes at the end of the inner scope, so its address is well formed but no longer
  // has that listener behind it.
  std::string gone;
  {
    auto l = Listener::Listen("127.0.0.1:0");
    gone = l->address();
  }
  auto front = StartFront({.host = gone});
  auto r = Send({.url = "http://" + front.address + "/healthz"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->ReadAll().value_or("?"), "");
}

}  // namespace
}  // namespace kv::httpx
