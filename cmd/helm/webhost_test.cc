/*
 * Runs a real web host on loopback and compares its answers with exact statuses, headers and
 * bodies. The fixture builds the application on a fake pipe, fake dialogs and a fake BitLocker PC,
 * starts the host and splits its URL into the address and prefix that Send puts before a route. A
 * request passes the gate, then its route, then for some routes the pipe, whose recorded calls
 * show what reached the service. The tests at the end write raw requests instead, to repeat header
 * fields or to connect as another account.
 */
#include "cmd/helm/webhost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "cmd/helm/testing_pc.h"
#include "cmd/helm/testing_pipe.h"
#include "internal/base/json.h"
#include "internal/httpx/client.h"
#include "internal/httpx/test_util.h"
#include "internal/platform/ui/testing/fake_dialogs.h"
#include "internal/version/version.h"

namespace kv::helm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A response with its body already read in full. A request that fails to go out leaves status at
// 0, which matches no status a test expects.
struct Reply {
  int status = 0;
  httpx::Headers headers;
  std::string body;
};

class WebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call succeeds while its record says OK = false: the service answered and reported a
    // failure. RelayedReplies sets this apart from a pipe that gives no answer.
    pipe_.Answer("TestConnection", [](const ipc::Request&) {
      ipc::Response r;
      r.IPCVersion = 1;
      r.Type = "TestConnection";
      r.OK = false;
      r.Message = "保存先に接続できません";
      return Result<ipc::Response>(r);
    });
    // Sends the request's settings back, as a service that stored them unchanged would.
    pipe_.Answer("SaveSettings", [](const ipc::Request& req) {
      ipc::Response r;
      r.IPCVersion = 1;
      r.Type = "SaveSettings";
      r.OK = true;
      r.Settings = req.Settings;
      return Result<ipc::Response>(r);
    });
    pipe_.Answer("StartBackupNow", [](const ipc::Request&) {
      ipc::Response r;
      r.IPCVersion = 1;
      r.Type = "BackupAccepted";
      r.OK = true;
      return Result<ipc::Response>(r);
    });
    Services s;
    s.pipe = pipe_.Caller();
    // Empty drive and disk lists keep the replies independent of the machine that runs the test;
    // BootstrapView expects "volumes":[].
    s.drive_roots = [] { return std::vector<std::string>{}; };
    s.volumes = nullptr;
    s.disks = []() -> Result<std::vector<disklayout::Disk>> {
      return std::vector<disklayout::Disk>{};
    };
    s.com = pc_.com.get();
    s.dialogs = &dialogs_;
    s.random = &SecureRandom();
    s.now = [] { return std::chrono::steady_clock::now(); };
    config::Settings settings = config::Defaults();
    settings.SourcePaths = std::vector<std::string>{"G:\\"};
    app_ = std::make_unique<helmApplication>(std::move(s), settings);
    // A promise takes one value and throws on the second, so a test may use the "close" route once
    // at most.
    auto host = startWebHost(*app_, [this] { closed_.set_value(); });
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
    url_ = host_->URL();
    auto parsed = httpx::ParseURL(url_);
    ASSERT_TRUE(parsed);
    address_ = parsed->host;
    prefix_ = parsed->target;
  }

  void TearDown() override {
    // TearDown also runs after an ASSERT in SetUp has failed, when host_ may still be null.
    if (host_) host_->Close();
  }

  // Sends `method` to the prefix followed by `rest`, with the page's own Host and
  // `headers` on top.
  Reply Send(const std::string& method, const std::string& rest, httpx::Headers headers = {},
             std::string body = "") {
    httpx::ClientRequest req;
    req.method = method;
    // A rest that starts with "/" replaces the prefix instead of following it. "api/status" goes
    // to "/TOKEN/api/status" and "" to the page, but "/elsewhere" goes out as it is.
    req.url = "http://" + address_ + (rest.starts_with("/") ? rest : prefix_ + rest);
    req.headers = std::move(headers);
    req.body = std::move(body);
    Reply out;
    auto resp = httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::seconds(10)));
    // ASSERT_TRUE needs a function that returns void, so the failure is recorded here and the
    // early return is written out below.
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return out;
    out.status = resp->status();
    out.headers = resp->headers();
    auto all = resp->ReadAll();
    EXPECT_TRUE(all);
    if (all) out.body = *all;
    return out;
  }

  // Only the declared type is JSON. The body goes out unchanged, so tests also use this to get an
  // empty or malformed body past the content type check.
  Reply PostJSON(const std::string& route, const std::string& body) {
    return Send("POST", "api/" + route, {{"Content-Type", "application/json"}}, body);
  }

  static void ExpectSecurityHeaders(const Reply& r) {
    EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Value("Content-Security-Policy"), kContentSecurityPolicy);
  }

  // Members are destroyed in reverse order: host_ before app_, which must outlive it, and app_
  // before the fakes it was given pointers to.
  FakePipe pipe_;
  BitLockerPC pc_;
  platform::testing::FakeDialogs dialogs_;
  std::unique_ptr<helmApplication> app_;
  std::unique_ptr<webHost> host_;
  std::promise<void> closed_;
  std::string url_, address_, prefix_;
};

TEST_F(WebHostTest, URLHasARandomPrefix) {
  EXPECT_THAT(url_, StartsWith("http://127.0.0.1:"));
  ASSERT_EQ(prefix_.size(), 45u);  // "/", 43 characters, "/"
  // The token uses the base64url alphabet without padding. At 6 bits a character, 43 characters
  // are what 32 bytes need: 256 / 6, rounded up.
  EXPECT_EQ(prefix_.find_first_not_of(
                "/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // A second host draws another prefix.
  auto other = startWebHost(*app_, {});
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->URL().substr((*other)->URL().find('/', 7)), prefix_);
  (*other)->Close();
}

// The cases follow the gate's checks: method, Host, Origin, content type. The first one breaks two
// rules at once, and its 405 instead of 403 shows which check comes first.
TEST_F(WebHostTest, GateRefusals) {
  const std::string wrong_host = "localhost:" + address_.substr(address_.find(':') + 1);
  struct Case {
    const char* name;
    std::string method;
    std::string route;
    httpx::Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The method is checked before Host and Origin.
      {"GET of a POST route",
       "GET",
       "settings",
       {{"Host", wrong_host}},
       405,
       "method not allowed\n"},
      {"POST of a GET route",
       "POST",
       "status",
       {{"Content-Type", "application/json"}},
       405,
       "method not allowed\n"},
      {"wrong Host", "GET", "status", {{"Host", wrong_host}}, 403, "invalid host\n"},
      {"foreign Origin",
       "GET",
       "status",
       {{"Origin", "http://evil.example"}},
       403,
       "invalid origin\n"},
      {"Origin on localhost",
       "POST",
       "close",
       {{"Origin", "http://" + wrong_host}, {"Content-Type", "application/json"}},
       403,
       "invalid origin\n"},
      {"plain text",
       "POST",
       "settings",
       {{"Content-Type", "text/plain"}},
       415,
       "content type must be application/json\n"},
      {"no content type", "POST", "jobs/abort", {}, 415, "content type must be application/json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.method, "api/" + c.route, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ExpectSecurityHeaders(r);
    // The gate refuses in plain text, whereas errors from behind it are JSON. The type therefore
    // tells which of the two answered.
    EXPECT_EQ(r.headers.Value("Content-Type"), "text/plain; charset=utf-8");
  }
  // No refused request may have reached the service, whatever status it was given.
  EXPECT_TRUE(pipe_.calls().empty());
}

TEST_F(WebHostTest, ABodyDeclaredTooLargeIsRefused) {
  // One byte over the limit, 1048577 in all. The JSON reply shows that the request had passed the
  // gate before its size was refused.
  const std::string big(kMaxBody + 1, ' ');
  const Reply r = PostJSON("settings", big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"request too large\"}\n");
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
  ExpectSecurityHeaders(r);
  EXPECT_TRUE(pipe_.calls().empty());
}

TEST_F(WebHostTest, JSONBodies) {
  struct Case {
    const char* name;
    std::string route;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
  };
  // "CONDITION" and "Timeout_Seconds" are accepted and only "extra" is reported, so known keys
  // match in any letter case while unknown ones are errors at every depth tried here: top level,
  // nested object and list element.
  const std::vector<Case> cases = {
      {"unknown key in settings", "settings", "application/json",
       R"({"settings": {"schedule": {"enabled": false, "extra": 1}}})", 400,
       R"({"ok":false,"error":"JSON: json: unknown field \"extra\""})"},
      {"unknown key in a command", "settings", "application/json",
       R"({"settings": {"commands": [{"condition": "never"}, {"Bogus": 1}]}})", 400,
       R"({"ok":false,"error":"JSON: json: unknown field \"Bogus\""})"},
      {"keys in another case", "commands/test", "application/json",
       R"({"CONDITION": "never", "Timeout_Seconds": 5, "extra": true})", 400,
       R"({"ok":false,"error":"JSON: json: unknown field \"extra\""})"},
      {"unknown key at the top", "settings", "application/json", R"({"settings": {}, "more": 1})",
       400, R"({"ok":false,"error":"JSON: json: unknown field \"more\""})"},
      {"malformed", "sources/warnings", "application/json", "{", 400, ""},
      {"no name", "log", "", "", 400, R"({"ok":false,"error":"ログ名がありません"})"},
      {"empty name", "log?name=", "", "", 400, R"({"ok":false,"error":"ログ名がありません"})"},
      {"mixed-case type", "sources/warnings", "Application/JSON; charset=UTF-8", R"({"paths": []})",
       200, R"({"message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::Headers h;
    if (!c.content_type.empty()) h.Set("Content-Type", c.content_type);
    // The method follows from the row: neither a type nor a body means GET, which fits the two log
    // rows; the others are POSTs.
    const Reply r = Send(c.body.empty() && c.content_type.empty() ? "GET" : "POST",
                         "api/" + c.route, h, c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty reply in the table means that the parser's own wording is left open and only the
    // start of the error is checked.
    if (c.reply.empty()) {
      EXPECT_THAT(r.body, StartsWith("{\"ok\":false,\"error\":\"JSON: "));
    } else {
      // Each JSON reply ends in a newline, which the table leaves out.
      EXPECT_EQ(r.body, c.reply + "\n");
    }
    ExpectSecurityHeaders(r);
  }
  EXPECT_TRUE(pipe_.calls().empty());
}

TEST_F(WebHostTest, RelayedReplies) {
  // A failed connection test is a success reply with the service's record.
  const Reply test = PostJSON("connection/test", "not read");
  // The body "not read" is no JSON, so a 200 also shows that this route doesn't parse its body.
  EXPECT_EQ(test.status, 200);
  auto parsed = ParseJson(test.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Find("ok")->bool_value(), false);
  EXPECT_EQ(parsed->Find("message")->string_value(), "保存先に接続できません");
  EXPECT_EQ(pipe_.calls().back().timeout, std::chrono::seconds(30));

  // A pipe failure is a 400 with its text.
  const Reply status = Send("GET", "api/status");
  // The fixture registers no answer for GetStatus, so the fake pipe itself fails, with this text.
  EXPECT_EQ(status.status, 400);
  EXPECT_EQ(status.body, "{\"ok\":false,\"error\":\"no answer for GetStatus\"}\n");
  EXPECT_EQ(pipe_.calls().back().timeout, std::chrono::seconds(3));

  pipe_.Answer("GetRunLog", [](const ipc::Request& req) {
    ipc::Response r;
    r.IPCVersion = 1;
    r.OK = true;
    r.LogName = req.LogName;
    r.LogText = "line\n";
    return Result<ipc::Response>(r);
  });
  // "%20" is the escape and the "1" after it is plain text, so the service must be asked for "run
  // 1.log".
  const Reply log = Send("GET", "api/log?name=run%201.log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(pipe_.calls().back().request.LogName, "run 1.log");
  EXPECT_THAT(log.body, HasSubstr("\"log_text\":\"line\\n\""));
}

TEST_F(WebHostTest, JobRoutes) {
  // A body that is not JSON still starts, without password or confirmation.
  const Reply start = PostJSON("jobs/start", "not json");
  EXPECT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(pipe_.calls().back().request.Type, "StartBackupNow");

  // A BitLocker volume among the saved sources asks for confirmation first.
  ASSERT_EQ(PostJSON("settings", R"({"settings": {"source_paths": ["F:\\"]}})").status, 200);
  // The pipe keeps the calls of the earlier steps, so the check below compares counts instead of
  // expecting an empty list.
  const std::size_t sent = pipe_.calls().size();
  const Reply warned = PostJSON("jobs/start", R"({"currentPassword": "pw"})");
  EXPECT_EQ(warned.status, 409);
  EXPECT_THAT(warned.body, StartsWith("{\"ok\":false,\"confirmation\":\"BitLocker"));
  EXPECT_EQ(pipe_.calls().size(), sent);
  // The same request with "confirmed" added. The 409 left nothing pending on the page's side to
  // refer to: the client repeats the whole request, password included.
  const Reply confirmed = PostJSON("jobs/start", R"({"currentPassword": "pw", "confirmed": true})");
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(pipe_.calls().back().request.CurrentPassword, "pw");
}

TEST_F(WebHostTest, CredentialPromptAndSave) {
  dialogs_.AnswerPrompt(platform::ERROR_CANCELLED);
  // The raw string holds JSON escapes: "\\\\nas\\share" reaches the route as \\nas\share. The key
  // "PATH" again relies on matching without regard to case.
  const Reply cancelled =
      PostJSON("native/credentials", R"({"PATH": "\\\\nas\\share", "domain": "", "username": ""})");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, "{\"cancelled\":true}\n");

  // The prompt returns the account as one string; the reply must split it at the backslash into
  // "CORP" and "alice".
  dialogs_.AnswerPrompt(0, u"CORP\\alice", u"s3cret");
  const Reply ok = PostJSON("native/credentials", R"({"path": "\\\\nas\\share"})");
  EXPECT_EQ(ok.status, 200);
  auto j = ParseJson(ok.body);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Find("cancelled")->bool_value(), false);
  EXPECT_EQ(j->Find("domain")->string_value(), "CORP");
  EXPECT_EQ(j->Find("username")->string_value(), "alice");
  const std::string token = j->Find("credentialToken")->string_value();
  EXPECT_EQ(token.size(), 43u);
  // The page gets a token in place of the password. Saving with that token is what puts the
  // password into the pipe request.
  EXPECT_THAT(ok.body, ::testing::Not(HasSubstr("s3cret")));

  const Reply saved = PostJSON(
      "settings",
      R"({"settings": {"connection": {"unc_or_path": "\\\\nas\\share"}}, "credentialToken": ")" +
          token + "\"}");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(pipe_.calls().back().request.Password, "s3cret");
  // The posted JSON names no backend, so this value was filled in on the way to the pipe.
  EXPECT_EQ(pipe_.calls().back().request.Settings->Connection.Backend, "smb");
  // Used up.
  const Reply again =
      PostJSON("settings", R"({"settings": {}, "credentialToken": ")" + token + "\"}");
  // The first save consumed the token. A second use must fail instead of saving without a
  // password.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, std::string("{\"ok\":false,\"error\":\"") + kCredentialExpired + "\"}\n");
}

TEST_F(WebHostTest, PageAndFiles) {
  // A foreign Host still gets the page, because the Host check guards the API routes alone.
  const Reply page = Send("GET", "", {{"Host", "evil.example"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>" + version::Header("Kelvora") + "</title>"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("{{BUILD_VERSION}}")));
  ExpectSecurityHeaders(page);

  struct Case {
    const char* rest;
    const char* type;
  };
  for (const Case c :
       {Case{"app.css", "text/css; charset=utf-8"},
        Case{"app.js", "text/javascript; charset=utf-8"}, Case{"favicon.ico", "image/x-icon"}}) {
    SCOPED_TRACE(c.rest);
    const Reply r = Send("GET", c.rest);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Value("Content-Type"), c.type);
    EXPECT_FALSE(r.body.empty());
    ExpectSecurityHeaders(r);
    const Reply post = Send("POST", c.rest, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(post.status, 405);
    ExpectSecurityHeaders(post);
  }

  // Paths that no route takes: 404 without the security headers.
  for (const std::string& rest :
       {std::string("index.html"), std::string("api/nothing"), std::string("/elsewhere"),
        std::string("/"), "/" + prefix_.substr(1, 10) + "/"}) {
    // The last path holds just the first 10 characters of the token. It gets the same 404 as any
    // unknown path, so a partial guess learns nothing.
    SCOPED_TRACE(rest);
    const Reply r = Send("GET", rest);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_FALSE(r.headers.Has("Content-Security-Policy"));
  }

  // The prefix without its final "/" is redirected to it.
  const Reply bare = Send("GET", prefix_.substr(0, prefix_.size() - 1));
  // The 301 itself arrives here, so the client doesn't follow redirects.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.Value("Location"), prefix_);
}

TEST_F(WebHostTest, CloseRouteAnswersThenClosesTheWindow) {
  const Reply r = PostJSON("close", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  ExpectSecurityHeaders(r);
  // The callback runs on another task after the reply, so it may not have happened yet when Send
  // returns; the wait allows it 10 seconds.
  EXPECT_EQ(closed_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(WebHostTest, BootstrapView) {
  const Reply r = Send("GET", "api/bootstrap");
  EXPECT_EQ(r.status, 200);
  // Comparing raw text fixes the order of the keys too, and below it the difference between an
  // empty list and null.
  EXPECT_THAT(r.body,
              StartsWith("{\"canManageCommands\":false,\"executionAccount\":\"\",\"settings\":{"));
  EXPECT_THAT(r.body, HasSubstr("\"volumes\":[],\"logs\":null,\"nonWindowsAvailable\":false,"));
}

}  // namespace
}  // namespace kv::helm

namespace kv::helm {
namespace {

// The raw request "METHOD prefix+rest" with the header lines `fields` (each ending
// in CRLF) and `body`.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::string& fields, const std::string& body) {
  // No Host is added, so `fields` decides how many there are. "Connection: close" has the server
  // end the connection after its reply, which lets a reader stop at the end of the stream.
  return method + " " + target + " HTTP/1.1\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Another login account that read the page's address (prefix and all) from the
// browser's command line gets no answer at all, and nothing reaches the service;
// the same request from this account does.
TEST_F(WebHostTest, AnotherAccountGetsNoAnswerAtThePagesAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  // With this answer in place a command that slipped through would succeed and be recorded, so the
  // empty call list below means something.
  pipe_.Answer("TestCommand", [](const ipc::Request&) {
    ipc::Response r;
    r.IPCVersion = 1;
    r.Type = "CommandTestResult";
    r.OK = true;
    return Result<ipc::Response>(r);
  });
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(address_.substr(address_.find(':') + 1)));
  const std::string command =
      R"({"condition":"success","executable":"/tmp/x","arguments":"","timeout_seconds":5})";
  // Host and Origin are both the page's own, so the gate has no reason to refuse and the account
  // is the only difference.
  const std::string fields = "Host: " + address_ + "\r\nOrigin: http://" + address_ +
                             "\r\nContent-Type: application/json\r\n";
  for (const std::string& request :
       {RawRequest("POST", prefix_ + "api/commands/test", fields, command),
        RawRequest("GET", prefix_, "Host: " + address_ + "\r\n", ""),
        RawRequest("GET", prefix_ + "api/bootstrap", "Host: " + address_ + "\r\n", "")}) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    // An empty string means that not a single byte came back, not even an error status.
    EXPECT_EQ(httpx::testing::ExchangeAs(65534, port, request), "");
    EXPECT_EQ(httpx::testing::ExchangeAs(4242, port, request), "");
  }
  EXPECT_TRUE(pipe_.calls().empty());

  // The counterpart: the same command from the test's own account must get through, or the silence
  // above would prove nothing.
  const Reply mine = PostJSON("commands/test", command);
  EXPECT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(pipe_.calls().size(), 1u);
  EXPECT_EQ(pipe_.calls()[0].request.Type, "TestCommand");
}

// A request with two Host or two Origin fields is refused whichever of them is the
// page's own.
TEST_F(WebHostTest, TwoHostsOrTwoOriginsAreRefused) {
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(address_.substr(address_.find(':') + 1)));
  const std::string own = "http://" + address_;
  struct Case {
    const char* name;
    std::string fields;
    // "own Host twice" is refused although both values are right, so the number of fields counts
    // and not just their content. An empty Origin counts as a field as well.
    std::string want;
  } cases[] = {
      {"own Host first", "Host: " + address_ + "\r\nHost: evil.example\r\n", "invalid host\n"},
      {"own Host second", "Host: evil.example\r\nHost: " + address_ + "\r\n", "invalid host\n"},
      {"own Host twice", "Host: " + address_ + "\r\nHost: " + address_ + "\r\n", "invalid host\n"},
      {"own Origin first",
       "Host: " + address_ + "\r\nOrigin: " + own + "\r\nOrigin: http://evil.example\r\n",
       "invalid origin\n"},
      {"an empty Origin and a foreign one",
       "Host: " + address_ + "\r\nOrigin: \r\nOrigin: http://evil.example\r\n", "invalid origin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Send(RawRequest("GET", prefix_ + "api/status", c.fields, "")));
    const std::string got = conn.Read(std::chrono::seconds(5));
    EXPECT_THAT(got, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    // Including the blank line that ends the headers makes this a check of the entire body, not
    // just of its last words.
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + c.want));
    EXPECT_THAT(got, HasSubstr("Content-Security-Policy: "));
  }
  EXPECT_TRUE(pipe_.calls().empty());
}

}  // namespace
}  // namespace kv::helm
