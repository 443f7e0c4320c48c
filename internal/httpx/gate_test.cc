/*
 * Runs one list of probes through the option sets of five hosts and compares every refusal, then
 * covers the reply forms and the route table's precedence. Build turns a Probe into a request that
 * differs from a good one only where the probe says so, and a gate built from each host's options
 * judges it with Refuses. The expected answers are matched to the probes by position, so the two
 * lists have to change together.
 */
#include "internal/httpx/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::httpx {
namespace {

constexpr char kAddress[] = "127.0.0.1:8080";

// A request that every gate below admits; each probe spoils it in one or two ways.
struct Probe {
  const char* name;
  std::vector<Headers::Field> set;  // replaces the field of that name
  std::vector<Headers::Field> add;  // added beside it
  std::vector<std::string> remove;
  std::string method = "POST";
  std::string route_method = "POST";
  std::string path = "/api/x";
};

// Starts from a request with the right Host, content type and token, then applies set, add and
// remove in that order. An added field lands behind the good one: with a second Host, Value still
// returns the right address and only the field count gives it away.
Request Build(const Probe& p) {
  Request r;
  r.method = p.method;
  r.path = p.path;
  r.headers = {{"Host", kAddress}, {"Content-Type", "application/json"}, {"X-T", "ok"}};
  for (const auto& [k, v] : p.set) r.headers.Set(k, v);
  for (const auto& [k, v] : p.add) r.headers.Add(k, v);
  for (const auto& k : p.remove) r.headers.Remove(k);
  return r;
}

// The order is part of the contract with EachHostsChecks: entry i here is judged against entry i
// of every `want` list. A new probe needs a new answer at the same position in each row. Left out
// members keep their defaults, a POST to "/api/x" on a POST route.
const std::vector<Probe>& Probes() {
  const Headers::Field own_origin{"Origin", "http://127.0.0.1:8080"};
  static const std::vector<Probe> probes = {
      {"right"},
      {"wrong method", {}, {}, {}, "GET"},
      {"route of any method", {}, {}, {}, "GET", ""},
      {"localhost as host", {{"Host", "localhost:8080"}}},
      {"two hosts, own first", {}, {{"Host", "evil.example"}}},
      {"no host", {}, {}, {"Host"}},
      {"origin in capitals", {{"Origin", "HTTP://127.0.0.1:8080"}}},
      {"empty origin", {{"Origin", ""}}},
      {"two own origins", {own_origin}, {own_origin}},
      {"text body", {{"Content-Type", "text/plain"}}},
      {"json in capitals", {{"Content-Type", "Application/JSON; charset=utf-8"}}},
      {"no token", {}, {}, {"X-T"}},
      {"wrong token", {{"X-T", "bad"}}},
      {"outside the scope",
       {{"Content-Type", "text/plain"}},
       {},
       {"X-T"},
       "POST",
       "POST",
       "/healthz"},
      {"wrong method and host", {{"Host", "evil.example"}}, {}, {}, "GET"},
      {"foreign origin, no token", {{"Origin", "http://evil.example"}}, {}, {"X-T"}},
  };
  return probes;
}

// Has no token check and an empty scope, so the probes without a token pass, while the text body
// sent to "/healthz" still gets 415.
GateOptions HelmApi() {
  GateOptions o;
  o.checks = {Check::kMethod, Check::kHost, Check::kOrigin, Check::kContentType};
  o.address = kAddress;
  return o;
}

GateOptions BrowseHost() {
  GateOptions o;
  o.checks = {Check::kHost, Check::kOrigin, Check::kMethod, Check::kContentType, Check::kToken};
  o.address = kAddress;
  o.match = AddressMatch::kIgnoreCase;
  o.scope = "/api/";
  o.token = [](const Request& r) { return r.headers.Value("X-T") == "ok"; };
  return o;
}

// Looks at Origin alone, so wrong hosts and methods pass. Under kAbsentPasses the empty Origin is
// refused, though the two hosts above admit it.
GateOptions UIPage() {
  GateOptions o;
  o.checks = {Check::kOrigin};
  o.address = kAddress;
  o.origin_rule = OriginRule::kAbsentPasses;
  o.RefuseAllWith(403, "forbidden");
  return o;
}

// Its token test asks only for a value that is not empty, so "bad" passes and a missing field does
// not. The method refusal is set after UIPage has called RefuseAllWith, which would overwrite it
// if it ran later.
GateOptions UILocal() {
  GateOptions o = UIPage();
  o.checks = {Check::kHost, Check::kOrigin, Check::kToken, Check::kMethod};
  o.token = [](const Request& r) { return !r.headers.Value("X-T").empty(); };
  o.wrong_method = {405, "method not allowed"};
  return o;
}

// Needs no address, as neither Host nor Origin is checked. RefuseAllWith covers the method too, so
// a wrong method gets 403 here instead of 405. A missing token field compares unequal to "ok" and
// is refused.
GateOptions UINative() {
  GateOptions o;
  o.checks = {Check::kMethod, Check::kToken};
  o.token = [](const Request& r) { return r.headers.Get("X-T") == "ok"; };
  o.RefuseAllWith(403, "forbidden");
  return o;
}

// One row per host's option set: what it answers to each probe, in the order of
// Probes() ("" where the request passes).
TEST(GateTest, EachHostsChecks) {
  const std::string pass, forbidden = "403 forbidden", host = "403 invalid host",
                          origin = "403 invalid origin", method = "405 method not allowed",
                          type = "415 content type must be application/json",
                          token = "403 invalid session token";
  struct Row {
    const char* name;
    GateOptions options;
    std::vector<std::string> want;
  } rows[] = {
      {"helm API",
       HelmApi(),
       {pass, method, pass, host, host, host, origin, pass, origin, type, pass, pass, pass, type,
        method, origin}},
      {"browse host",
       BrowseHost(),
       {pass, method, pass, host, host, host, pass, pass, origin, type, pass, token, token, pass,
        host, origin}},
      {"UI host, every /api/ request",
       UIPage(),
       {pass, pass, pass, pass, pass, pass, forbidden, forbidden, forbidden, pass, pass, pass, pass,
        pass, pass, forbidden}},
      {"UI host, local routes",
       UILocal(),
       {pass, method, pass, forbidden, forbidden, forbidden, forbidden, forbidden, forbidden, pass,
        pass, forbidden, pass, forbidden, forbidden, forbidden}},
      {"UI host, native endpoints",
       UINative(),
       {pass, forbidden, pass, pass, pass, pass, pass, pass, pass, pass, pass, forbidden, forbidden,
        forbidden, forbidden, forbidden}},
  };
  for (const Row& row : rows) {
    // Stops the test before `want[i]` could read past the end of a short list. It compares sizes
    // only, so answers in the wrong order show up as failed probes.
    ASSERT_EQ(row.want.size(), Probes().size()) << row.name;
    Gate gate(row.options);
    for (std::size_t i = 0; i < Probes().size(); ++i) {
      const Probe& p = Probes()[i];
      SCOPED_TRACE(std::string(row.name) + ": " + p.name);
      auto refusal = gate.Refuses(Build(p), p.route_method);
      EXPECT_EQ(refusal ? std::to_string(refusal->status) + " " + refusal->text : "", row.want[i]);
    }
  }
}

// The Host field occurs once and equals the empty address, so the count and the comparison would
// both let it pass; only the test for an empty address refuses it.
TEST(GateTest, EmptyAddressAdmitsNoHost) {
  GateOptions o = HelmApi();
  o.address.clear();
  Request r;
  r.method = "POST";
  r.headers = {{"Host", ""}, {"Content-Type", "application/json"}};
  EXPECT_EQ(Gate(o).Refuses(r, "POST"), (Refusal{403, "invalid host"}));
}

TEST(GateTest, RefusalsInTheHostsReplyForm) {
  Request wrong;
  wrong.method = "GET";
  wrong.headers = {{"Host", kAddress}, {"Content-Type", "application/json"}};

  auto plain = Gate(HelmApi()).Screen(wrong, "POST");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 405);
  // The refusal's text has no line end; the newline is added where the reply is built.
  EXPECT_EQ(plain->body, "method not allowed\n");
  EXPECT_EQ(plain->headers.fields(), TextReply(405, "method not allowed").headers.fields());

  GateOptions json = HelmApi();
  json.reply = [](const Refusal& r) {
    return JsonReply(r.status, "{\"error\":\"" + r.text + "\"}");
  };
  auto custom = Gate(json).Screen(wrong, "POST");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 405);
  EXPECT_EQ(custom->body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(custom->headers.Value("Content-Type"), "application/json; charset=utf-8");

  // With the method put right nothing else is wrong, so Screen returns no reply.
  wrong.method = "POST";
  EXPECT_FALSE(Gate(json).Screen(wrong, "POST"));
}

// Find goes by the path alone and leaves the row's method to the caller. "/api/jobs/special"
// reaches the last row because exact rows are tried first, while "/api/jobs/x/cancel" stops at the
// "/api/" row, the first prefix row in the table. "/api" matches nothing, as it lacks the closing
// slash.
TEST(RouteTableTest, ExactRowsBeforePrefixRowsThenTableOrder) {
  RouteTable<int> table = {
      {"", "/api/", 1, true},          {"POST", "/api/jobs/", 2, true, "/cancel"},
      {"GET", "/api/jobs/", 3, true},  {"GET", "/api/jobs", 4},
      {"GET", "/api/jobs/special", 5},
  };
  struct Case {
    const char* path;
    int want;  // 0: none
  } cases[] = {
      {"/api/jobs", 4}, {"/api/jobs/special", 5}, {"/api/jobs/x/cancel", 1}, {"/api/other", 1},
      {"/api", 0},      {"/healthz", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Route<int>* row = table.Find(c.path);
    EXPECT_EQ(row ? row->handler : 0, c.want);
  }

  // Without the "/api/" row the narrower prefix rows can be reached, and the one with a suffix has
  // to stand first to win. In "/api/jobs/cancel" prefix and suffix share one slash and still both
  // match.
  RouteTable<int> jobs = {
      {"POST", "/api/jobs/", 2, true, "/cancel"},
      {"GET", "/api/jobs/", 3, true},
  };
  for (auto [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"/api/jobs/x/cancel", "POST"},
                                                        {"/api/jobs/cancel", "POST"},
                                                        {"/api/jobs/x", "GET"},
                                                        {"/api/jobs/", "GET"}}) {
    SCOPED_TRACE(path);
    const Route<int>* row = jobs.Find(path);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->method, want);
  }
  EXPECT_EQ(jobs.Find("/api/jobs"), nullptr);
}

}  // namespace
}  // namespace kv::httpx
