/*
 * Runs a real Server on loopback and checks what a peer gets back, either as exact bytes through
 * RawConn or as parsed replies through the client's Send. StartServer binds a port picked by the
 * system, so tests do not collide, and the returned Running stops its server when it goes out of
 * scope. That destructor waits for handlers, so whatever a handler captures by reference has to be
 * declared before the server. Between them the tests cover parsing, body caps, deadlines, streamed
 * replies and both ways of stopping.
 */
#include "internal/httpx/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "internal/httpx/client.h"
#include "internal/httpx/test_util.h"

namespace kv::httpx {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::StartServer;

// Puts each parsed part of the request into the body, so one comparison shows how the server split
// it. An empty part still leaves its separators: "GET /a%20b?x=1" without a body gives "GET /a b
// ?x=1 ", 14 bytes with the trailing space.
Handler Echo() {
  return [](const Request& req, ResponseWriter& w) {
    std::string body = req.method + " " + req.path + " ?" + req.query + " " + req.body;
    (void)w.Reply(200, {{"Content-Type", "text/plain"}}, body);
  };
}

TEST(ListenerTest, BindsLoopbackWithSystemPort) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_NE(l->port(), 0);
  EXPECT_EQ(l->address(), "127.0.0.1:" + std::to_string(l->port()));
  // The first listener still holds the port, so a second bind to the same address has to fail.
  auto clash = Listener::Listen(l->address());
  EXPECT_FALSE(clash.has_value());
  // The address must be "IPv4:port": a missing port is an error, and so is a host name, even
  // "localhost".
  EXPECT_FALSE(Listener::Listen("127.0.0.1").has_value());
  EXPECT_FALSE(Listener::Listen("localhost:0").has_value());
}

TEST(ServerTest, KeepAliveServesRequestsInTurnWithExactBytes) {
  auto s = StartServer({}, Echo());
  RawConn c(s.port);
  ASSERT_TRUE(c.connected());
  // Both requests go out in one send, so the server may read the second along with the first. It
  // has to keep those extra bytes and answer them next, in order.
  ASSERT_TRUE(
      c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  // Read stops as soon as its marker appears. The marker is the second reply's body, so both
  // replies are collected without waiting out the 5 s.
  std::string got = c.Read(5s, "POST /p ? abc");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
            "GET /a b ?x=1 "
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
            "POST /p ? abc");
  EXPECT_FALSE(c.closed());
}

TEST(ServerTest, ConnectionCloseAndHttp10EndTheConnection) {
  auto s = StartServer({}, Echo());
  // The first request asks for the close; the second gets it by default, as HTTP/1.0 does not keep
  // connections alive unless asked.
  for (std::string req :
       {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawConn c(s.port);
    ASSERT_TRUE(c.Send(req));
    // Without a marker, Read returns only at the peer's close or after 5 s, and closed() then
    // tells which of the two it was.
    std::string got = c.Read(5s);
    EXPECT_TRUE(c.closed());
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
}

TEST(ServerTest, MalformedRequestsAnswer400) {
  auto s = StartServer({}, Echo());
  // Three different failures: a request line that does not parse, a percent escape that is not
  // hex, and a target that does not begin with a slash. Each one also ends the connection.
  for (std::string req : {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET noslash HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawConn c(s.port);
    ASSERT_TRUE(c.Send(req));
    std::string got = c.Read(5s);
    EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(c.closed());
  }
}

TEST(ServerTest, OversizedHeaderAnswers431) {
  ServerOptions o;
  // The single 4096-byte field value is four times this cap, so the header is over the limit
  // whatever the other fields add.
  o.max_header_bytes = 1024;
  auto s = StartServer(o, Echo());
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n"));
  std::string got = c.Read(5s);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431");
}

TEST(ServerTest, HandlerWithoutReplyGets500) {
  auto s = StartServer({}, [](const Request&, ResponseWriter&) {});
  auto r = Send({.method = "GET", .url = s.url()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 500);
}

TEST(ServerTest, HeaderInjectionIsDefused) {
  // The value holds a CR and an LF, which would start a new header field if sent as they are. Each
  // becomes one space, hence the two spaces in the expected line, and "Set-Cookie" stays part of
  // X-A's value.
  auto s = StartServer({}, [](const Request&, ResponseWriter& w) {
    (void)w.Reply(200, {{"X-A", "1\r\nSet-Cookie: x"}}, "");
  });
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got = c.Read(5s, "\r\n\r\n");
  EXPECT_NE(got.find("X-A: 1  Set-Cookie: x\r\n"), std::string::npos) << got;
}

// Bodies: what the handler sees, and which bodies never reach it.
TEST(ServerTest, BodyCap) {
  struct Case {
    std::string name;
    BodyLimit mode;
    std::string request;
    int status;
    // Written as size:body:truncated, so "8:abcdefgh:1" means 8 bytes reached the handler and
    // body_truncated was set.
    std::string seen;  // what the handler saw ("" when it was not called)
  };
  const std::string cap(8, 'x');
  // The cap is 8 bytes and is inclusive: a length of 8 passes and 9 is refused. The 9-byte case
  // sends no body, so the 413 must come from the declared length alone. Chunks declare no total,
  // so the server has to add them up as they arrive: 5 + 5 = 10 is refused, 3 + 2 = 5 is served.
  std::vector<Case> cases = {
      {"length at the cap", BodyLimit::kReject,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n" + cap, 200, "8:xxxxxxxx:0"},
      {"length over the cap, body never sent", BodyLimit::kReject,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n", 413, ""},
      {"chunks over the cap", BodyLimit::kReject,
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\naaaaa\r\n5\r\nbbbbb\r\n0\r\n\r\n",
       413, ""},
      {"chunks under the cap", BodyLimit::kReject,
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "5:abcde:0"},
      {"truncated to the cap", BodyLimit::kTruncate,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\nabcdefghijkl", 200, "8:abcdefgh:1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.max_body_bytes = 8;
    o.body_limit = tc.mode;
    std::string seen;
    auto s = StartServer(o, [&](const Request& req, ResponseWriter& w) {
      seen =
          std::to_string(req.body.size()) + ":" + req.body + ":" + (req.body_truncated ? "1" : "0");
      (void)w.Reply(200, {}, "ok");
    });
    RawConn c(s.port);
    ASSERT_TRUE(c.Send(tc.request));
    std::string got = c.Read(5s, tc.status == 200 ? "ok" : "\n\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(tc.status)) << got;
    if (tc.status == 413) {
      EXPECT_NE(got.find("413 Request Entity Too Large\n"), std::string::npos) << got;
      EXPECT_TRUE(c.WaitClosed(5s));
    }
    // Destroying the server waits for the handler to return, so `seen` can be read here without
    // racing the worker thread that writes it.
    s.server.reset();
    EXPECT_EQ(seen, tc.seen);
  }
}

TEST(ServerTest, ExpectContinueGetsInterimReply) {
  auto s = StartServer({}, Echo());
  RawConn c(s.port);
  ASSERT_TRUE(
      c.Send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The body is held back until the interim reply arrives. A server that waited for the body first
  // would leave both sides waiting.
  EXPECT_EQ(c.Read(5s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hi"));
  EXPECT_NE(c.Read(5s, "hi").find("POST /e ? hi"), std::string::npos);
}

// Each deadline ends a connection that stalls in its phase; a peer that keeps to
// the deadlines is served.
TEST(ServerTest, Deadlines) {
  // The three limits differ, so each block below stalls in one phase and meets the limit of that
  // phase.
  ServerOptions o;
  o.read_header_timeout = 150ms;
  o.read_timeout = 400ms;
  o.idle_timeout = 300ms;
  auto s = StartServer(o, Echo());
  {
    SCOPED_TRACE("header never completes");
    RawConn c(s.port);
    // The blank line that ends the header is left out, so the request stays in its header phase.
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(5s));
    // The deadline runs from the accept, slightly before t0, so the measured wait may be a little
    // under 150 ms; the bound of 100 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(c.Read(10ms), "");
  }
  {
    SCOPED_TRACE("body stalls past the read deadline");
    RawConn c(s.port);
    // The header is complete, which satisfies the header deadline, but only 3 of the 10 declared
    // bytes follow. The 400 ms read deadline is the one that ends it.
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  {
    SCOPED_TRACE("idle after a reply");
    RawConn c(s.port);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_NE(c.Read(5s, "GET / ?").find("200 OK"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(5s));
    // The idle time starts when the server finishes the reply, before the client has read it, so
    // the bound sits 50 ms below the 300 ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  }
  {
    SCOPED_TRACE("a second request within the idle time is served");
    RawConn c(s.port);
    ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_NE(c.Read(5s, "GET /1 ?").find("200 OK"), std::string::npos);
    // A pause well inside the 300 ms idle limit, so the connection must still be open for the
    // second request.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_NE(c.Read(5s, "GET /2 ?").find("GET /2 ?"), std::string::npos);
  }
}

TEST(ServerTest, WriteDeadlineEndsAStalledReply) {
  ServerOptions o;
  o.write_timeout = 300ms;
  std::promise<Result<>> outcome;
  auto s = StartServer(o, [&](const Request&, ResponseWriter& w) {
    Result<> r = w.Begin(200, {});
    std::string piece(1 << 20, 'z');
    // Up to 512 pieces of 1 MiB, far more than the socket buffers hold, so with a peer that never
    // reads a Write has to stall until the deadline fails it. The loop ends at the first failure,
    // and that result is what the test inspects.
    for (int i = 0; i < 512 && r; ++i) r = w.Write(AsBytes(piece));
    outcome.set_value(r);
  });
  RawConn c(s.port);  // sends the request and never reads
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrConnectionClosed)) << r.error().message();
}

TEST(ServerTest, ChunkedReplyWithTrailersWireBytes) {
  auto s = StartServer({}, [](const Request&, ResponseWriter& w) {
    (void)w.Begin(200, {{"Trailer", "X-Err"}});
    (void)w.Write(AsBytes("hello "));
    (void)w.Write(AsBytes(""));
    (void)w.Write(AsBytes("world"));
    (void)w.Finish({{"X-Err", "bad+thing"}});
  });
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Begin got no length, so the body is chunked, each chunk led by its size: 6 for "hello " and 5
  // for "world". The empty Write must leave no trace, because a chunk of size 0 would end the body
  // early. The trailer follows the real last chunk.
  EXPECT_EQ(c.Read(5s, "bad+thing\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nTrailer: X-Err\r\nTransfer-Encoding: chunked\r\n\r\n"
            "6\r\nhello \r\n5\r\nworld\r\n0\r\nX-Err: bad+thing\r\n\r\n");
}

TEST(ServerTest, AbortCutsTheReplyOff) {
  auto s = StartServer({}, [](const Request&, ResponseWriter& w) {
    (void)w.Begin(200, {});
    (void)w.Write(AsBytes("part"));
    w.Abort();
  });
  auto r = Send({.url = s.url()});
  // The status and headers arrived before the abort, so Send succeeds. The cut shows only when the
  // body is read and its last chunk never comes.
  ASSERT_TRUE(r.has_value());
  auto body = r->ReadAll();
  EXPECT_FALSE(body.has_value());
}

TEST(ServerTest, ShortFixedLengthReplyClosesTheConnection) {
  // Declares 10 bytes, sends 3 and returns without Finish. The server cannot make up the missing
  // 7, so closing the connection is how the peer learns that the body is short.
  auto s = StartServer({}, [](const Request&, ResponseWriter& w) {
    (void)w.Begin(200, {}, 10);
    (void)w.Write(AsBytes("abc"));
  });
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got = c.Read(5s);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(got.substr(got.size() - 7), "\r\n\r\nabc");
}

TEST(ServerTest, ShutdownWaitsForRequestsInFlightAndClosesIdleOnes) {
  std::latch entered(1);
  // Holds the /slow handler inside its request until the test releases it. The future is shared
  // because every handler call that takes this path waits on the same one.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = StartServer({}, [&](const Request& req, ResponseWriter& w) {
    if (req.path == "/slow") {
      entered.count_down();
      released.wait();
    }
    (void)w.Reply(200, {}, "done");
  });
  RawConn idle(s.port);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_NE(idle.Read(5s, "done").find("done"), std::string::npos);

  auto slow = std::async(std::launch::async, [&] { return Send({.url = s.url("/slow")}); });
  // The slow request must already be in its handler when Shutdown begins; otherwise it could be
  // turned away instead of waited for.
  entered.wait();
  auto stopped = std::async(std::launch::async, [&] { return s.server->Shutdown(10s); });
  EXPECT_TRUE(idle.WaitClosed(5s));
  // The idle connection is gone, yet Shutdown is still blocked, so it is the slow request that
  // holds it.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  auto reply = slow.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->ReadAll().value_or(""), "done");
  EXPECT_TRUE(stopped.get().has_value());
  // The listener is closed by now, so a new connection is refused.
  RawConn late(s.port);
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, ShutdownIsBoundedAndCloseSignalsTheHandlers) {
  std::latch entered(1);
  auto s = StartServer({}, [&](const Request& req, ResponseWriter& w) {
    entered.count_down();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only the request's stop token can end this wait.
    cv.wait(lock, req.stop, [] { return false; });
    (void)w.Reply(200, {}, "late");
  });
  auto hung = std::async(std::launch::async, [&] { return Send({.url = s.url()}); });
  entered.wait();
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.server->Shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrShutdownTimeout));
  s.server->Close();
  s.server.reset();  // waits for the handler, which the stop ended
  auto reply = hung.get();
  // Close races with the handler's late reply, so the client may get an error, a body cut short or
  // the whole 200. Each of these is accepted.
  EXPECT_TRUE(!reply.has_value() || !reply->ReadAll().has_value() || reply->status() == 200);
}

TEST(ServerTest, StartReportsServeErrorsOnlyForOtherEnds) {
  std::atomic<int> reported{0};
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Server s({}, Echo());
  // The server is built by hand because StartServer passes no error callback. Both ways of
  // stopping end serving with ErrServerClosed, which is not reported, so the count stays 0.
  s.Start(std::move(*l), [&](const Error&) { ++reported; });
  EXPECT_TRUE(s.Shutdown(1s).has_value());
  s.Close();
  EXPECT_EQ(reported.load(), 0);
}

TEST(HelpersTest, TextErrorAndNotFound) {
  auto s = StartServer({}, [](const Request&, ResponseWriter& w) { (void)NotFound(w); });
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The length of 19 is the 18 characters of the message plus the line end that TextError adds.
  EXPECT_EQ(c.Read(5s, "found\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n");
}

}  // namespace
}  // namespace kv::httpx

namespace kv::httpx {
namespace {

// The reply to a request whose long body was cut reaches a peer that is still
// sending that body.
TEST(ServerTest, TruncatedBodyReplyOutlivesThePeersUpload) {
  ServerOptions o;
  o.max_body_bytes = 1024;
  o.body_limit = BodyLimit::kTruncate;
  auto s = StartServer(o, [](const Request& req, ResponseWriter& w) {
    (void)w.Reply(400, {}, "seen " + std::to_string(req.body.size()));
  });
  ClientRequest req;
  req.method = "POST";
  req.url = s.url();
  // 4 MiB against a cap of 1024 bytes, so the client is still sending when the reply is written.
  // Closing a TCP socket with unread input can reset the connection and lose a reply already on
  // its way, and this upload is large enough to expose that.
  req.body = std::string(4 << 20, 'b');
  auto r = Send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 400);
  EXPECT_EQ(r->ReadAll().value_or("?"), "seen 1024");
}

}  // namespace
}  // namespace kv::httpx

namespace kv::httpx {
namespace {

// A connection that has not sent a byte yet is idle: a graceful stop does not wait
// for it.
TEST(ServerTest, ShutdownClosesConnectionsThatSentNothing) {
  ServerOptions o;
  // Long enough that the header deadline cannot be what closes the silent connection during the
  // test.
  o.read_header_timeout = std::chrono::seconds(30);
  auto s = StartServer(o, Echo());
  RawConn silent(s.port);
  ASSERT_TRUE(silent.connected());
  // The server has accepted it once a request on another connection is served.
  ASSERT_TRUE(Send({.url = s.url()}).has_value());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.server->Shutdown(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(silent.WaitClosed(5s));
}

}  // namespace
}  // namespace kv::httpx
