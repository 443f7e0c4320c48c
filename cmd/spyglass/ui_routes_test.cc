/*
 * Exercises the routes with fake dialogs and an HTTP client that records what it is asked to send
 * and gives a canned reply. Requests go in through the public methods of UIRoutes, and the tests
 * check the reply, the dialog calls and the recorded requests. Table tests build a new Fixture for
 * each case, because a successful attach changes the stored session token; the attach test keeps
 * one Fixture throughout to follow that change.
 */
#include "cmd/spyglass/ui_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/testing/wait_until.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/ui/testing/fake_dialogs.h"
#include "internal/spyglass/api/page/page_server.h"

namespace kv::spyglass {
namespace {

using platform::testing::FakeDialogs;
using ::testing::HasSubstr;

// 43 characters from the URL-safe alphabet, the same shape as a token from NewUIToken.
constexpr char kUIToken[] = "uitoken_uitoken-uitoken_uitoken-uitoken_uit";

// Serves a string as a reply body in as many reads as the caller's buffer needs.
class StringSource final : public transfer::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // pos_ never passes the end, so the subtraction cannot wrap. A text of 8 bytes read through a
    // 5-byte buffer gives 5, then 3, then 0.
    std::size_t n = std::min(out.size(), s_.size() - pos_);
    std::copy_n(s_.begin() + pos_, n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Holds copies, because Send receives the method and URL as views whose text may be gone once the
// call under test returns.
struct Sent {
  std::string method, url, body;
  httpx::Headers headers;
};

// Tests set reachable, status and reply before a call to choose its outcome. The default reply is
// a 200 with the token "new", so an attach that uses it also replaces the stored session token.
class RecordingClient final : public HttpClient {
 public:
  Result<ClientReply> Send(std::stop_token, std::string_view method, std::string_view url,
                           const httpx::Headers& headers, std::string body,
                           std::optional<std::chrono::milliseconds>) override {
    // Recorded ahead of the reachability check, so a failed call still counts as sent;
    // ConnectOutcomes relies on this.
    sent.push_back({std::string(method), std::string(url), body, headers});
    if (!reachable) return Error("dial tcp 127.0.0.1:6000: connection refused");
    ClientReply r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json; charset=utf-8");
    // A header the routes know nothing about, there to show that reply headers are passed through.
    r.headers.Add("X-Extra", "1");
    // A new source for each call, so each reply is read from its start.
    r.body = std::make_unique<StringSource>(reply);
    return r;
  }
  std::vector<Sent> sent;
  bool reachable = true;
  int status = 200;
  std::string reply = "{\"ok\":true,\"mode\":1,\"token\":\"new\"}\n";
};

// The routes refer to the members above them, so routes is declared last: it is built after them
// and destroyed before them.
struct Fixture {
  FakeDialogs fake;
  NativeDialogs dialogs{fake};
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  // Atomic because the closing action raises it on another thread while the test reads it.
  std::atomic<int> closed{0};
  // The address ends in a slash on purpose; the tests that check recorded URLs expect a single
  // slash before "api".
  UIRoutes routes{kUIToken, "http://127.0.0.1:6000/", "pipe-token",
                  dialogs,  [this] { ++closed; },     client};

  static httpx::Request Post(std::string path, std::string body, std::string token = kUIToken) {
    httpx::Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    // An empty token leaves the header out altogether instead of sending it empty.
    if (!token.empty()) r.headers.Set(kUITokenHeader, token);
    return r;
  }
};

TEST(UITokenTest, IsUrlSafeBase64Of32Bytes) {
  // These bytes encode to "+//+" in standard Base64, so both replaced characters turn up in the
  // token.
  FixedRandom random(Bytes{0xfb, 0xff, 0xfe});
  auto token = NewUIToken(random);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 43u);
  EXPECT_THAT(*token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_THAT(*token, HasSubstr("-"));
  EXPECT_THAT(*token, HasSubstr("_"));
}

TEST(UIRoutesTest, OnlyTheRootPageCarriesTheUIToken) {
  Fixture f;
  httpx::Request root;
  root.method = "GET";
  root.path = "/";
  httpx::Reply page = f.routes.Page(root);
  const std::string meta =
      std::string("<meta name=\"kelvora-ui-token\" content=\"") + kUIToken + "\">";
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Value("X-Frame-Options"), "DENY");
  std::size_t at = page.body.find(meta);
  ASSERT_NE(at, std::string::npos);
  // A second search from just past the first match shows that the element is written once.
  EXPECT_EQ(page.body.find(meta, at + 1), std::string::npos);
  // The 7 characters are the length of "</head>": the element must sit directly in front of it.
  EXPECT_EQ(page.body.substr(at + meta.size(), 7), "</head>");

  // Both paths are expected to give the root page's content, yet without the token.
  for (std::string path : {"/index.html", "/x/"}) {
    httpx::Request other = root;
    other.path = path;
    httpx::Reply plain = f.routes.Page(other);
    // The search text includes the start of the content attribute, so a mere mention of the
    // element's name in the page would not fail the test.
    EXPECT_THAT(plain.body, ::testing::Not(HasSubstr("kelvora-ui-token\" content")));
    EXPECT_EQ(plain.body, api::uiPage("/").body);
  }
  httpx::Request asset = root;
  asset.path = "/assets/wunderbaum/wunderbaum.umd.min.js";
  EXPECT_EQ(f.routes.Page(asset).body, api::WunderbaumJS());
}

// The cases cover a missing token, a wrong one, the right one with a character added, and the
// right one sent with GET. All must end in the same 403 before a handler runs, hence the checks
// that no dialog opened and nothing was closed.
TEST(UIRoutesTest, NativeEndpointsNeedPostAndTheUIToken) {
  struct Case {
    std::string method, path, token;
  } cases[] = {
      {"POST", "/native/pick", ""},
      {"POST", "/native/pick", "wrong"},
      {"POST", "/native/pick", std::string(kUIToken) + "x"},
      {"GET", "/native/pick", kUIToken},
      {"GET", "/native/close", kUIToken},
      {"POST", "/native/connect", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.token);
    Fixture f;
    httpx::Request r = Fixture::Post(c.path, "{}", c.token);
    r.method = c.method;
    httpx::Reply reply = f.routes.Native(r);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "forbidden\n");
    EXPECT_EQ(reply.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(f.fake.save_calls().empty());
    EXPECT_TRUE(f.fake.prompt_calls().empty());
    EXPECT_EQ(f.closed.load(), 0);
  }
}

TEST(UIRoutesTest, BodiesThatAreNotOneJsonObjectAreInvalid) {
  // The second body is a valid object that fails later, when a number is read into a string field:
  // "suggested" for pick, "path" for connect. The last is 1,048,577 bytes, one over the limit.
  for (std::string body : std::vector<std::string>{"not json", "{\"suggested\":1,\"path\":1}",
                                                   "[1]", std::string((1 << 20) + 1, ' ')}) {
    // Cut to 20 characters to keep the megabyte body out of failure messages.
    SCOPED_TRACE(body.substr(0, 20));
    Fixture f;
    for (std::string path : {"/native/pick", "/native/connect"}) {
      httpx::Reply reply = f.routes.Native(Fixture::Post(path, body));
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "invalid request\n");
    }
  }
}

// An answer of nullopt stands for a cancelled dialog. The second case spells the field names in
// other letter cases, which must still match, and the last two leave one field out each to
// exercise the defaults.
TEST(UIRoutesTest, PickShowsTheDialogForTheForegroundWindow) {
  struct Case {
    std::string body;
    std::optional<std::u16string> save, folder;
    std::string want;
  } cases[] = {
      {R"({"suggested":"report.pdf","folder":false})", u"D:\\out\\report.pdf", std::nullopt,
       R"({"cancelled":false,"path":"D:\\out\\report.pdf"})"},
      {R"({"SUGGESTED":"x","Folder":true})", std::nullopt, u"D:\\out",
       R"({"cancelled":false,"path":"D:\\out"})"},
      {R"({"suggested":"x"})", std::nullopt, std::nullopt, R"({"cancelled":true,"path":""})"},
      {R"({"folder":true})", std::nullopt, std::nullopt, R"({"cancelled":true,"path":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.fake.SetForeground(0x42);
    f.fake.AnswerSave(c.save);
    f.fake.AnswerFolder(c.folder);
    httpx::Reply reply = f.routes.Native(Fixture::Post("/native/pick", c.body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.want + "\n");
    EXPECT_EQ(reply.headers.Value("Content-Type"), "application/json; charset=utf-8");
    // Which dialog is shown depends on "folder", so the owner is checked on whichever calls were
    // recorded.
    for (const auto& call : f.fake.save_calls()) EXPECT_EQ(call.ofn.owner, 0x42u);
    for (const auto& call : f.fake.folder_calls()) EXPECT_EQ(call.info.owner, 0x42u);
  }
}

// The path has a space at either end: the prompt must show it trimmed, while the forwarded body
// keeps it as sent. The answer "CORP\alice" must arrive split into domain and id, and the page's
// token must win over "pipe-token".
TEST(UIRoutesTest, ConnectPromptsThenAttachesAtTheBrowseHost) {
  Fixture f;
  f.fake.SetForeground(7);
  f.fake.AnswerPrompt(0, u"CORP\\alice", u"s3cret");
  httpx::Request r = Fixture::Post(
      "/native/connect", R"({"path":" \\\\nas\\share ","domain":"CORP","username":"alice"})");
  r.headers.Set(kSessionTokenHeader, "page-token");
  httpx::Reply reply = f.routes.Native(r);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, f.client->reply);
  EXPECT_EQ(reply.headers.Value("X-Extra"), "1");
  ASSERT_EQ(f.client->sent.size(), 1u);
  const Sent& sent = f.client->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://127.0.0.1:6000/api/connect");
  EXPECT_EQ(sent.headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(sent.headers.Value(kSessionTokenHeader), "page-token");
  EXPECT_EQ(sent.body,
            R"({"domain":"CORP","id":"alice","password":"s3cret","path":" \\\\nas\\share "})");
  ASSERT_EQ(f.fake.prompt_calls().size(), 1u);
  EXPECT_EQ(f.fake.prompt_calls()[0].owner, 7u);
  EXPECT_EQ(f.fake.prompt_calls()[0].target, u"\\\\nas\\share");
}

// Each case sets the prompt's result code and the host's behaviour, then checks the reply and
// whether a request went out. The last one shows that a refusal by the host reaches the page with
// its status and body unchanged.
TEST(UIRoutesTest, ConnectOutcomes) {
  struct Case {
    std::string name;
    std::uint32_t prompt;
    bool reachable;
    int host_status;
    int status;
    std::string body;
    bool sent;
  } cases[] = {
      {"cancelled", platform::ERROR_CANCELLED, true, 200, 200, "{\"cancelled\":true}\n", false},
      {"prompt fails", 5, true, 200, 400, "*", false},
      {"host unreachable", 0, false, 200, 502, "dial tcp 127.0.0.1:6000: connection refused\n",
       true},
      {"host refuses", 0, true, 400, 400, "{\"ok\":true,\"mode\":1,\"token\":\"new\"}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake.AnswerPrompt(c.prompt, u"bob", u"pw");
    f.client->reachable = c.reachable;
    f.client->status = c.host_status;
    httpx::Reply reply =
        f.routes.Native(Fixture::Post("/native/connect", R"({"path":"\\\\nas\\s"})"));
    EXPECT_EQ(reply.status, c.status);
    // "*" marks a message of which just the fixed beginning is compared, not the text that follows
    // it.
    if (c.body == "*") {
      EXPECT_THAT(reply.body, HasSubstr("資格情報ダイアログを表示できません: "));
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(f.client->sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The request brought no session token, so the stored one is sent.
      EXPECT_EQ(f.client->sent[0].headers.Value(kSessionTokenHeader), "pipe-token");
    }
  }
}

TEST(UIRoutesTest, CloseAnswersThenRunsTheActionOnItsOwnTask) {
  Fixture f;
  // The body need not be JSON, as CloseWindow does not read it.
  httpx::Reply reply = f.routes.Native(Fixture::Post("/native/close", "ignored, not JSON"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // The action may not have run yet when the reply returns, so the count is awaited before it is
  // compared.
  kv::testing::WaitUntil([&] { return f.closed.load() != 0; }, std::chrono::seconds(2),
                         std::chrono::milliseconds(2));
  EXPECT_EQ(f.closed.load(), 1);
}

// An absent header and an empty one are tried separately and must be treated alike. For
// /api/machines neither is filled in, and a token the page brings is never replaced.
TEST(UIRoutesTest, OnlyTheTokenFreeRoutesGetTheServicesToken) {
  struct Case {
    std::string path;
    std::optional<std::string> token;
    std::string want;
  } cases[] = {
      {"/api/bootstrap", std::nullopt, "pipe-token"},
      {"/api/connect", "", "pipe-token"},
      {"/healthz", std::nullopt, "pipe-token"},
      {"/api/connect", "page", "page"},
      {"/api/machines", std::nullopt, ""},
      {"/api/machines", "", ""},
      {"/api/preview", "page", "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.token.value_or("(none)"));
    Fixture f;
    httpx::Request r;
    r.path = c.path;
    if (c.token) r.headers.Set(kSessionTokenHeader, *c.token);
    f.routes.PrepareForward(r);
    EXPECT_EQ(r.headers.Value(kSessionTokenHeader), c.want);
  }
}

TEST(UIRoutesTest, AnAttachReplacesTheTokenGivenToTokenFreeRoutes) {
  Fixture f;
  // Reads the stored token the way a reloaded page would get it, through a bootstrap request that
  // has none.
  auto bootstrap_token = [&] {
    httpx::Request r;
    r.path = "/api/bootstrap";
    f.routes.PrepareForward(r);
    return r.headers.Value(kSessionTokenHeader);
  };
  EXPECT_EQ(bootstrap_token(), "pipe-token");

  httpx::Request connect;
  connect.method = "POST";
  connect.path = "/api/connect";
  connect.headers.Set("Content-Type", "application/json");
  connect.headers.Set("Origin", "http://127.0.0.1:5000");
  connect.body = R"({"path":"D:\\Repo","id":"local"})";
  // The refused attach carries a token in its reply as well; it must not be taken over, because
  // the status is not 200.
  f.client->status = 400;
  f.client->reply = R"({"code":"bad_request","error":"x","token":"ignored"})";
  EXPECT_EQ(f.routes.Attach(connect).status, 400);
  EXPECT_EQ(bootstrap_token(), "pipe-token");

  f.client->status = 200;
  f.client->reply = R"({"ok":true,"mode":0,"token":"new"})";
  httpx::Reply ok = f.routes.Attach(connect);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, f.client->reply);
  EXPECT_EQ(bootstrap_token(), "new");
  // This reference is good only until the next Attach, which may reallocate the vector, so its
  // checks come first.
  const Sent& sent = f.client->sent.back();
  EXPECT_EQ(sent.url, "http://127.0.0.1:6000/api/connect");
  EXPECT_EQ(sent.body, connect.body);
  // Still the old token: the new one is known only after this request's reply.
  EXPECT_EQ(sent.headers.Value(kSessionTokenHeader), "pipe-token");
  EXPECT_FALSE(sent.headers.Has("Origin"));

  f.client->reachable = false;
  httpx::Reply gone = f.routes.Attach(connect);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "");
}

}  // namespace
}  // namespace kv::spyglass
