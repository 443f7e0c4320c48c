/*
 * Runs the client against a raw loopback server that replies with fixed bytes, so the tests
 * control the framing exactly. Send blocks its caller, which is why each answering peer runs in a
 * std::async task whose future is collected once the client is finished. Covered are chunked
 * bodies with trailers, the ways a body can end, deadline and stop, and targets that cannot be
 * reached or parsed.
 */
#include "internal/httpx/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/httpx/test_util.h"

namespace kv::httpx {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

TEST(ClientTest, ReadsChunkedBodyAndTrailersFromTheWire) {
  RawServer peer;
  auto header = std::async(std::launch::async, [&] {
    // Two chunks of 4 and 3 bytes make "abcdefg"; the extension after the second size must not
    // reach the body.
    return peer.AnswerOnce(
        "HTTP/1.1 200 OK\r\nTrailer: X-Spyglass-Restore-Error\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\nX-Spyglass-Restore-Error: a+b%21\r\n\r\n");
  });
  ClientRequest req;
  req.method = "POST";
  req.url = peer.url() + "api/copy?x=1";
  req.headers.Set("X-Spyglass-Token", "t");
  req.body = "{}";
  auto r = Send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->headers().Value("trailer"), "X-Spyglass-Restore-Error");
  // Trailers follow the last chunk, so none may be visible before ReadAll has reached the end.
  EXPECT_TRUE(r->trailers().empty());
  EXPECT_EQ(r->ReadAll().value_or("?"), "abcdefg");
  EXPECT_EQ(r->trailers().Value("X-Spyglass-Restore-Error"), "a+b%21");
  EXPECT_FALSE(r->trailers().Has("Trailer"));
  std::string sent = header.get();
  // Compares the whole request: Host comes first, the caller's fields next, then the length of
  // "{}", which is 2, and Connection last.
  EXPECT_EQ(sent,
            "POST /api/copy?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nX-Spyglass-Token: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(ClientTest, BodyEnds) {
  struct Case {
    std::string name;
    std::string reply;
    bool ok;
    std::string body;
  };
  // Without a length or chunking, the close of the connection is the regular end of the body. With
  // either of them, an early close has to fail: 2 of 9 declared bytes, or 2 of a 4-byte chunk.
  std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz", true, "xyz"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil-eof", true, "until-eof"},
      {"chunked cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", false,
       ""},
      {"short fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", false, ""},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer peer;
    auto done = std::async(std::launch::async, [&] { return peer.AnswerOnce(tc.reply); });
    auto r = Send({.url = peer.url()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto body = r->ReadAll();
    EXPECT_EQ(body.has_value(), tc.ok);
    if (body) {
      EXPECT_EQ(*body, tc.body);
    }
    done.get();
  }
}

TEST(ClientTest, DeadlineAndStopEndTheCall) {
  {
    RawServer peer;  // accepts and never answers within the deadline
    auto done = std::async(std::launch::async, [&] { return peer.AnswerOnce("", false); });
    auto r = Send({.url = peer.url()}, CallOptions::Timeout(200ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrClientDeadline)) << r.error().message();
    done.get();
    peer.CloseHeld();
  }
  {
    RawServer peer;
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] {
      return peer.AnswerOnce("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
                             false);
    });
    CallOptions o;
    o.stop = stop.get_token();
    auto r = Send({.url = peer.url()}, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Just large enough for the only chunk, so the first read takes both bytes and the second has
    // to wait for data that does not come.
    std::uint8_t buf[2];
    EXPECT_EQ(r->Read(buf).value_or(0), 2u);
    std::thread([&] {
      // The delay lets the second read block first. Should the stop win the race, its posted close
      // runs inside that read and the result is the same.
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    }).detach();
    auto more = r->Read(buf);
    ASSERT_FALSE(more.has_value());
    EXPECT_TRUE(Is(more.error(), ErrClientCanceled)) << more.error().message();
    done.get();
    peer.CloseHeld();
  }
}

TEST(ClientTest, RefusedAndMalformedTargets) {
  RawServer peer;
  std::uint16_t port = peer.port();
  {
    // Lends its port number and goes out of scope, so that the connect below is expected to find
    // no listener.
    RawServer gone;
    port = gone.port();
  }
  auto r = Send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, since the rest is the system's own message.
  EXPECT_NE(r.error().message().find("dial tcp 127.0.0.1:"), std::string::npos)
      << r.error().message();
  auto bad = Send({.url = "ftp://x/"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid URL \"ftp://x/\"");
}

}  // namespace
}  // namespace kv::httpx
