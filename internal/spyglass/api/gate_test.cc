/*
 * Sends requests to a running host and checks which of them its gate refuses, with which status
 * and with which exact error body. Tests that use Host.Call state only what differs from a good
 * request: a row with no headers still passes the token check, and kAbsent takes a header away.
 * The duplicate-header test writes raw bytes to a socket instead. The last test needs no host and
 * checks path cleaning, ID checks, token formats and status codes directly.
 */
#include <gtest/gtest.h>

#include "internal/httpx/test_util.h"
#include "internal/spyglass/api/routes.h"
#include "internal/spyglass/api/test_fixture.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::kAbsent;
using testing::Repo;

constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A row that breaks two rules at once proves which check runs first. GET on /api/unlock without a
// token gives 405, so the method is judged before the token; /api/nothing without a token gives
// 403 although the same path with one gives 404, so the token is judged before the path is found
// to be unknown.
TEST(GateTest, RefusalsInOrder) {
  Repo repo;
  Host host(repo.root(), kMe);
  const std::string port = host.address.substr(host.address.find(':') + 1);
  const std::string token = host.token();
  std::string other_token = token;
  // Changes one character and keeps the length, so the refusal must come from comparing the
  // content. Picking 'b' when the character is already 'a' guarantees a difference.
  other_token[5] = other_token[5] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, method, target;
    httpx::Headers headers;
    int status;
    std::string error;  // empty: not an error body
  };
  std::vector<Case> cases = {
      {"localhost as host",
       "GET",
       "/api/machines",
       {{"Host", "localhost:" + port}},
       403,
       "invalid host"},
      {"no host", "GET", "/healthz", {{"Host", ""}}, 403, "invalid host"},
      {"own host passes", "GET", "/healthz", {{"Host", "127.0.0.1:" + port}}, 200, ""},
      {"origin of another port",
       "GET",
       "/api/machines",
       {{"Origin", "http://127.0.0.1:1"}},
       403,
       "invalid origin"},
      {"own origin passes",
       "GET",
       "/api/machines",
       {{"Origin", "HTTP://" + host.address}},
       200,
       ""},
      {"wrong method before the token",
       "GET",
       "/api/unlock",
       {{"X-Spyglass-Token", kAbsent}},
       405,
       "method not allowed"},
      {"job route needs GET", "POST", "/api/jobs/x", {}, 405, "method not allowed"},
      {"cancel needs POST", "GET", "/api/jobs/x/cancel", {}, 405, "method not allowed"},
      {"health needs GET", "POST", "/healthz", {}, 405, "method not allowed"},
      {"text body",
       "POST",
       "/api/connect",
       {{"Content-Type", "text/plain"}},
       415,
       "content type must be application/json"},
      {"no content type",
       "POST",
       "/api/connect",
       {{"Content-Type", kAbsent}},
       415,
       "content type must be application/json"},
      {"missing token",
       "GET",
       "/api/machines",
       {{"X-Spyglass-Token", kAbsent}},
       403,
       "invalid session token"},
      {"bootstrap needs the token",
       "GET",
       "/api/bootstrap",
       {{"X-Spyglass-Token", kAbsent}},
       403,
       "invalid session token"},
      {"connect needs the token",
       "POST",
       "/api/connect",
       {{"X-Spyglass-Token", kAbsent}},
       403,
       "invalid session token"},
      {"shorter token",
       "GET",
       "/api/machines",
       {{"X-Spyglass-Token", token.substr(1)}},
       403,
       "invalid session token"},
      {"one byte differs",
       "GET",
       "/api/machines",
       {{"X-Spyglass-Token", other_token}},
       403,
       "invalid session token"},
      {"unknown api path without token",
       "GET",
       "/api/nothing",
       {{"X-Spyglass-Token", kAbsent}},
       403,
       "invalid session token"},
      {"health without token", "GET", "/healthz", {{"X-Spyglass-Token", kAbsent}}, 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A POST carries an empty JSON object, so a refusal cannot be put down to a missing body.
    auto r = host.Call(tc.method, tc.target, tc.method == "POST" ? "{}" : "", tc.headers);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // Rows without an error text check the status alone, because their replies are not error
    // bodies.
    if (!tc.error.empty()) {
      EXPECT_EQ(r.body, ErrorBody(tc.status, tc.error));
      EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
    }
  }
  // With a valid token the unknown path gets past the gate and ends in a plain-text 404, not in
  // the JSON error form.
  auto missing = host.Get("/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // The media type is accepted in any letter case and with a charset after it. The request goes to
  // the shutdown route, so it is the last one this host is sent.
  auto json_caps = host.Call("POST", "/api/shutdown", "{}",
                             {{"Content-Type", "Application/JSON; charset=utf-8"}});
  EXPECT_EQ(json_caps.status, 200);
}

// Whatever a process that was not handed the token forges, no reply carries the
// token and no route behind the gate runs for it.
TEST(GateTest, ForgedHeadersNeverReachTheToken) {
  Repo repo;
  Host host(repo.root(), kMe);
  const std::string token = host.token();
  // Fixes the length that the row of 64 zeros relies on: that forgery has the right size and can
  // fail only on its content.
  ASSERT_EQ(token.size(), 64u);
  // The host's own Origin or Referer must not stand in for the token. The last row starts with the
  // whole real token, so a comparison that stopped at the token's length would let it in.
  std::vector<httpx::Headers> forged = {
      {{"X-Spyglass-Token", kAbsent}},
      {{"X-Spyglass-Token", ""}},
      {{"X-Spyglass-Token", std::string(64, '0')}},
      {{"X-Spyglass-Token", kAbsent}, {"Origin", "http://" + host.address}},
      {{"X-Spyglass-Token", kAbsent},
       {"Host", host.address},
       {"Referer", "http://" + host.address + "/"}},
      {{"X-Spyglass-Token", token + "x"}},
  };
  // Walking the route table brings a newly added route under this test without an edit here.
  for (const auto& route : RouteTable()) {
    for (const auto& headers : forged) {
      SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
      auto r = host.Call(std::string(route.method), std::string(route.path),
                         route.method == "POST" ? "{\"path\":\"/\"}" : "", headers);
      EXPECT_EQ(r.body.find(token), std::string::npos);
      // A route outside /api/ may answer without the token, as /healthz does, so for those only
      // the absence of the token from the body is checked.
      if (route.path.starts_with("/api/")) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, ErrorBody(403, "invalid session token"));
      }
    }
  }
  // The token still is the one the host started with: nothing attached.
  EXPECT_EQ(host.token(), token);
}

// A request that names two hosts or two origins is refused, whichever of them is
// the host's own: the checks would see only the first.
TEST(GateTest, TwoHostsOrTwoOriginsAreRefused) {
  Repo repo;
  Host host(repo.root(), kMe);
  const std::string own = "http://" + host.address;
  // The header lines in fields are sent as they stand, each with its own line end. The last row
  // repeats the correct origin, which shows that the repetition alone is enough for a refusal.
  struct Case {
    const char* name;
    std::string fields;
    std::string error;
  } cases[] = {
      {"own host first", "Host: " + host.address + "\r\nHost: evil.example\r\n", "invalid host"},
      {"own host second", "Host: evil.example\r\nHost: " + host.address + "\r\n", "invalid host"},
      {"own origin first",
       "Host: " + host.address + "\r\nOrigin: " + own + "\r\nOrigin: http://evil.example\r\n",
       "invalid origin"},
      {"own origin twice",
       "Host: " + host.address + "\r\nOrigin: " + own + "\r\nOrigin: " + own + "\r\n",
       "invalid origin"},
  };
  const auto port =
      static_cast<std::uint16_t>(std::stoi(host.address.substr(host.address.find(':') + 1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::testing::RawConn conn(port);
    // The correct token is sent, so the refusal can come only from the doubled header.
    // "Connection: close" asks the server to end the connection after its reply, which gives the
    // read below an end.
    ASSERT_TRUE(conn.Send("GET /api/bootstrap HTTP/1.1\r\n" + c.fields +
                          "X-Spyglass-Token: " + host.token() + "\r\nConnection: close\r\n\r\n"));
    const std::string got = conn.Read(std::chrono::seconds(5));
    // The status line is 22 characters plus its two-character line end, hence 24.
    EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), ErrorBody(403, c.error));
    // Searches the raw reply, so the headers are covered as well as the body.
    EXPECT_EQ(got.find(host.token()), std::string::npos);
  }
}

TEST(HelpersTest, CleanRelAndSafeIDs) {
  struct Case {
    std::string in, out;
  };
  for (const auto& tc : std::vector<Case>{{"", ""},
                                          {".", ""},
                                          {"/", ""},
                                          {"..", ""},
                                          {"a/../..", ""},
                                          {"../x", ""},
                                          {"\\Users\\alice\\", "Users/alice"},
                                          {"  a//b/./c  ", "a/b/c"},
                                          {"a/b/../c", "a/c"}}) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(cleanRel(tc.in), tc.out);
  }
  EXPECT_TRUE(safeAdminID("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  // "a/b" comes through cleanRel unchanged and fails only on its slash; " a" and "a/" fail because
  // cleaning alters them.
  for (std::string bad : {"", "a/b", "..", ".", "a\\b", " a", "a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(safeAdminID(bad));
  }
  auto t = randomToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 26u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // The source counts up from 0, so the 32 bytes 0 to 31 must appear as 00 to 1f, in order and in
  // lower case.
  FixedRandom counting(0);
  auto s = newSessionToken(counting);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // A status without a reason phrase would give an empty code, so each of these must have one.
  for (int status : {400, 401, 403, 404, 405, 409, 413, 415, 500, 503}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(statusCode(status).empty());
  }
  EXPECT_EQ(statusCode(413), "request_entity_too_large");
  EXPECT_EQ(statusCode(503), "service_unavailable");
}

}  // namespace
}  // namespace kv::spyglass::api
