#include "cmd/spyglass/ui_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/testing/wait_until.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/httpx/test_util.h"
#include "internal/platform/ui/testing/fake_dialogs.h"
#include "internal/spyglass/transfer/send.h"
#include "cmd/spyglass/testing_drive.h"
#include "internal/spyglass/transfer/test_env.h"
#include "internal/spyglass/transfer/test_util.h"

namespace kv::spyglass {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using transfer::testing::FileItem;
using transfer::testing::FolderItem;
using transfer::testing::StageFrom;

// What the fake browse-and-restore host saw of one request.
struct Seen {
  // The recorder fills this by position, so the field order must match its initializer.
  // `has_origin` tells an absent Origin from an empty one.
  std::string method, target, host, origin, token, body;
  bool has_origin = false;
};

// A browse-and-restore host stand-in on 127.0.0.1 that records every request and
// answers through `answer`.
class FakeBrowseHost {
 public:
  using Answer = std::function<void(const httpx::Request&, httpx::ResponseWriter&)>;

  explicit FakeBrowseHost(Answer answer)
      : server_(httpx::ServerOptions{}, [this, answer](const httpx::Request& r,
                                                       httpx::ResponseWriter& w) {
          {
            // Handlers run on the server's side while the test reads `seen_`. The lock is released
            // before `answer` runs, so an answer that sleeps or holds its stream open does not
            // block seen().
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.target, r.headers.Value("Host"), r.headers.Value("Origin"),
                             r.headers.Value("X-Spyglass-Token"), r.body, r.headers.Has("Origin")});
          }
          answer(r, w);
        }) {
    // The address is kept before the listener is moved into the server, as url() needs it
    // afterwards.
    auto l = httpx::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    address_ = l->address();
    server_.Start(std::move(*l));
  }
  ~FakeBrowseHost() { server_.Close(); }

  std::string url() const { return "http://" + address_ + "/"; }
  const std::string& address() const { return address_; }
  // Returns a copy made under the lock, so the caller can examine it while further requests
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Stop() { server_.Close(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string address_;
  // Declared last, so that it is destroyed first: its handler uses the mutex and the list above.
  httpx::Server server_;
};

// Sends one request to the UI host and reads the whole reply.
struct Got {
  // A request that could not be sent leaves `status` at 0 and puts the reason in `error`.
  int status = 0;
  httpx::Headers headers;
  std::string body;
  std::string error;
};
Got Call(const std::string& url, std::string method = "GET", httpx::Headers headers = {},
         std::string body = "") {
  httpx::ClientRequest req;
  req.method = std::move(method);
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  Got out;
  // The timeout turns a server that never answers into a failed check instead of a hung test.
  auto reply = httpx::Send(req, httpx::CallOptions::Timeout(10s));
  if (!reply) {
    out.error = reply.error().message();
    return out;
  }
  out.status = reply->status();
  out.headers = reply->headers();
  auto all = reply->ReadAll();
  // A failed read leaves `body` empty and does not set `error`; the status and headers are still
  // returned.
  if (all) out.body = *all;
  return out;
}

class UIHostTest : public DriveDTest {
 protected:
  // Every host started here has "pipe-token" as its session token, so a test can recognise it in
  // what the fake received. A failed start is recorded and gives null, so callers assert the
  // pointer before using it.
  std::unique_ptr<uiHostServer> Start(const std::string& base, std::function<void()> close = {}) {
    UIHostEnv env;
    env.dialogs = &dialogs_;
    env.machine = &machine_;
    auto host = startUIHost(base, "pipe-token", std::move(close), env);
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error().message());
    return host ? std::move(*host) : nullptr;
  }

  // Must come before `dialogs_`, which is built on it.
  platform::testing::FakeDialogs fake_;
  NativeDialogs dialogs_{fake_};
};

void Json(httpx::ResponseWriter& w, int status, std::string body) {
  (void)w.Reply(status, {{"Content-Type", "application/json; charset=utf-8"}}, body);
}

TEST_F(UIHostTest, InvalidAPIBases) {
  // In order: an empty base, a scheme that is not http, no scheme at all, and an http address with
  // an empty host.
  for (std::string base : {"", "ftp://127.0.0.1:1/", "127.0.0.1:1", "http:///x"}) {
    SCOPED_TRACE(base);
    auto host = startUIHost(base, "", {}, UIHostEnv{&dialogs_});
    ASSERT_FALSE(host.has_value());
    EXPECT_THAT(host.error().message(), HasSubstr("invalid API base URL: \""));
  }
}

TEST_F(UIHostTest, ServesThePageAndForwardsWithHostAndOriginRewritten) {
  FakeBrowseHost browse([](const httpx::Request& r, httpx::ResponseWriter& w) {
    Json(w, 200, "{\"path\":\"" + r.path + "\"}");
  });
  auto host = Start(browse.url());
  ASSERT_TRUE(host);
  const std::string ui = host->URL();
  ASSERT_THAT(ui, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));
  const std::string ui_address = ui.substr(7, ui.size() - 8);

  Got page = Call(ui);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<meta name=\"kelvora-ui-token\" content=\"" + host->UIToken() +
                                   "\"></head>"));
  // The token is written only into the page at the root; the same page asked for by file name
  // comes without it.
  Got plain = Call(ui + "index.html");
  EXPECT_THAT(plain.body, ::testing::Not(HasSubstr(host->UIToken())));
  Got js = Call(ui + "assets/wunderbaum/wunderbaum.umd.min.js");
  EXPECT_EQ(js.headers.Value("Cache-Control"), "public, max-age=31536000, immutable");

  // The page's own origin is accepted here, and the checks below show it replaced by the browse
  // host's. The caller's token is passed on as it is.
  Got withOrigin = Call(ui + "api/machines?x=1", "GET",
                        {{"Origin", "http://" + ui_address}, {"X-Spyglass-Token", "page"}});
  EXPECT_EQ(withOrigin.status, 200);
  EXPECT_EQ(withOrigin.body, "{\"path\":\"/api/machines\"}");
  Got health = Call(ui + "healthz");
  EXPECT_EQ(health.status, 200);
  Got boot = Call(ui + "api/bootstrap");
  Got bare = Call(ui + "api/generations?machine=m");

  auto seen = browse.seen();
  // The page, index.html and the script were answered locally, so just the later four calls count.
  // Call waits for each reply, which fixes their order.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/machines?x=1");
  EXPECT_EQ(seen[0].host, browse.address());
  EXPECT_EQ(seen[0].origin, "http://" + browse.address());
  EXPECT_EQ(seen[0].token, "page");
  EXPECT_EQ(seen[1].target, "/healthz");
  EXPECT_FALSE(seen[1].has_origin);
  // The caller sent no token for the health check or the bootstrap, so the UI host supplied the
  // session token.
  EXPECT_EQ(seen[1].token, "pipe-token");
  EXPECT_EQ(seen[2].target, "/api/bootstrap");
  EXPECT_EQ(seen[2].token, "pipe-token");
  EXPECT_EQ(seen[3].target, "/api/generations?machine=m");
  EXPECT_EQ(seen[3].token, "");  // refused there: a caller without a token gets none

  // A foreign origin never reaches the browse host.
  Got foreign = Call(ui + "api/machines", "GET", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden\n");
  // The count is still four, which proves that the refusal happened before forwarding.
  EXPECT_EQ(browse.seen().size(), 4u);
}

TEST_F(UIHostTest, NativeEndpointsOverHTTP) {
  FakeBrowseHost browse([](const httpx::Request& r, httpx::ResponseWriter& w) {
    // The 400 for the attach lets the test see that the browse host's status and body come back to
    // the page unchanged.
    Json(w, r.path == "/api/connect" ? 400 : 200, "{\"code\":\"bad_request\",\"error\":\"no\"}");
  });
  // Atomic because the closing action may run on a different thread from the test.
  std::atomic<int> closed{0};
  auto host = Start(browse.url(), [&] { ++closed; });
  ASSERT_TRUE(host);
  const std::string ui = host->URL();
  const httpx::Headers json = {{"Content-Type", "application/json"}};

  // A native call needs both the UI token and POST: this one lacks the token, the next uses GET.
  // The third has both and fails only on its body.
  EXPECT_EQ(Call(ui + "native/pick", "POST", json, "{}").status, 403);
  EXPECT_EQ(Call(ui + "native/pick", "GET", {{"X-Kelvora-UI-Token", host->UIToken()}}).status, 403);
  Got bad = Call(ui + "native/pick", "POST", {{"X-Kelvora-UI-Token", host->UIToken()}}, "nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid request\n");

  // The answer has to be queued before the request, since the request itself opens the dialog.
  fake_.AnswerSave(u"D:\\out\\a.txt");
  Got picked = Call(ui + "native/pick", "POST", {{"X-Kelvora-UI-Token", host->UIToken()}},
                    R"({"suggested":"a.txt","folder":false})");
  EXPECT_EQ(picked.status, 200);
  EXPECT_EQ(picked.body, "{\"cancelled\":false,\"path\":\"D:\\\\out\\\\a.txt\"}\n");

  fake_.AnswerPrompt(0, u"alice", u"pw");
  Got connect = Call(ui + "native/connect", "POST", {{"X-Kelvora-UI-Token", host->UIToken()}},
                     R"({"path":"\\\\nas\\share"})");
  EXPECT_EQ(connect.status, 400);
  EXPECT_EQ(connect.body, "{\"code\":\"bad_request\",\"error\":\"no\"}");
  auto seen = browse.seen();
  // Only the attach reached the browse host; the picks, refused or answered, stayed local.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/connect");
  EXPECT_EQ(seen[0].host, browse.address());
  EXPECT_EQ(seen[0].token, "pipe-token");
  // The path comes from the page and the account and password from the prompt. An account typed
  // without a domain leaves `domain` empty.
  EXPECT_EQ(seen[0].body, R"({"domain":"","id":"alice","password":"pw","path":"\\\\nas\\share"})");

  Got close = Call(ui + "native/close", "POST", {{"X-Kelvora-UI-Token", host->UIToken()}});
  EXPECT_EQ(close.body, "{\"ok\":true}\n");
  // The reply may arrive before the closing action has run, so the counter is polled. The exact
  // check that follows also catches a second run.
  kv::testing::WaitUntil([&] { return closed.load() != 0; }, 2s, 2ms);
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(UIHostTest, PickThroughTheStandInDialogProgramFirstOnPath) {
  FakeBrowseHost browse(
      [](const httpx::Request&, httpx::ResponseWriter& w) { Json(w, 200, "{}"); });
  const std::string bin = tmp_dir_.Join("bin");
  ::mkdir(bin.c_str(), 0700);
  const std::string answer = tmp_dir_.Join("answer");
  // The script prints the answer file when asked for a directory and exits with 1 otherwise, which
  // stands for a cancelled dialog. The temporary stream closes at the end of the statement, so the
  // script is complete before it is run.
  std::ofstream(bin + "/zenity")
      << "#!/bin/sh\ncase \"$*\" in *--directory*) ;; *) exit 1 ;; esac\n"
         "cat '"
      << answer << "'\n";
  ::chmod((bin + "/zenity").c_str(), 0755);
  // The dialog program answers with a local path. It lies under the root of drive D:, so the page
  // should receive it as D:\Restored.
  std::ofstream(answer) << drive_ << "/Restored\n";
  ::mkdir((drive_ + "/Restored").c_str(), 0700);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  // Uses the real local dialogs, not the scripted fake, so the search on PATH and the path
  // translation are part of the test.
  auto local = platform::NewLocalDialogs({}, machine_);
  NativeDialogs dialogs(*local);
  UIHostEnv env;
  env.dialogs = &dialogs;
  env.machine = &machine_;
  auto host = startUIHost(browse.url(), "", {}, env);
  ASSERT_TRUE(host.has_value());
  const httpx::Headers h = {{"X-Kelvora-UI-Token", (*host)->UIToken()}};
  Got folder =
      Call((*host)->URL() + "native/pick", "POST", h, R"({"suggested":"restore","folder":true})");
  Got file =
      Call((*host)->URL() + "native/pick", "POST", h, R"({"suggested":"a.txt","folder":false})");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(folder.body, "{\"cancelled\":false,\"path\":\"D:\\\\Restored\"}\n");
  EXPECT_EQ(file.body, "{\"cancelled\":true,\"path\":\"\"}\n");
}

TEST_F(UIHostTest, CollectionAndDeletionMayOutlastTheWriteLimit) {
  FakeBrowseHost browse([](const httpx::Request&, httpx::ResponseWriter& w) {
    // The answer takes 400 ms against a limit of 150 ms, so any route held to the limit runs out
    // of time well before the fake replies.
    std::this_thread::sleep_for(400ms);
    Json(w, 200, "{\"ok\":true}");
  });
  UIHostEnv env;
  env.dialogs = &dialogs_;
  env.machine = &machine_;
  env.write_timeout = 150ms;
  auto host = startUIHost(browse.url(), "pipe-token", {}, env);
  ASSERT_TRUE(host.has_value());
  const httpx::Headers h = {{"Content-Type", "application/json"}, {"X-Spyglass-Token", "S"}};
  // The preflight case shows that sharing the /api/admin/ prefix is not enough to escape the
  // limit.
  struct Case {
    std::string route;
    int status;
  } cases[] = {
      {"api/admin/execute", 200},
      {"api/admin/delete/execute", 200},
      {"api/admin/preflight", 502},
      {"api/machines", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Got got = Call((*host)->URL() + c.route, c.route == "api/machines" ? "GET" : "POST", h, "{}");
    EXPECT_EQ(got.status, c.status) << got.error;
  }
}

TEST_F(UIHostTest, AGoneBrowseHostGives502) {
  std::string base;
  {
    // The fake is destroyed at the end of this block, which leaves an address on which it no
    // longer listens.
    FakeBrowseHost browse(
        [](const httpx::Request&, httpx::ResponseWriter& w) { Json(w, 200, "{}"); });
    base = browse.url();
  }
  auto host = Start(base);
  ASSERT_TRUE(host);
  Got forwarded = Call(host->URL() + "api/machines", "GET", {{"X-Spyglass-Token", "t"}});
  EXPECT_EQ(forwarded.status, 502);
  // A failed forward carries no body, whereas the attach below goes through the routes and returns
  // one of its own.
  EXPECT_EQ(forwarded.body, "");
  fake_.AnswerPrompt(0, u"alice", u"pw");
  Got connect = Call(host->URL() + "native/connect", "POST",
                     {{"X-Kelvora-UI-Token", host->UIToken()}}, R"({"path":"\\\\nas\\s"})");
  EXPECT_EQ(connect.status, 502);
  EXPECT_GT(connect.body.size(), 1u);
}

// The restore stream of `plan`, written as the browse host writes it: chunked, with
// the error trailer declared; `fail_after` files cut it short with `error` in it.
void Stream(httpx::ResponseWriter& w, const transfer::Plan& plan,
            std::map<std::size_t, std::string> contents, std::optional<std::string> error = {}) {
  // Lets transfer::Send write straight into the HTTP reply; a failed write is passed back to Send.
  class Sink final : public transfer::ByteSink {
   public:
    explicit Sink(httpx::ResponseWriter& w) : w_(w) {}
    Result<> Write(ByteView d) override { return w_.Write(d); }

   private:
    httpx::ResponseWriter& w_;
  } sink(w);
  (void)w.Begin(200, {{"Content-Type", "application/x-kelvora-restore"},
                      {"Trailer", "X-Spyglass-Restore-Error"}});
  if (error) {
    // Only the plan and no file: the stream stops early.
    transfer::Plan copy = plan;
    // Fails on the first file that Send asks for. The 200 status has already gone out by then, so
    // the trailer is what carries the failure to the reader.
    auto stage = [](std::size_t, const std::string&) -> Result<> { return Error("stage failed"); };
    (void)transfer::Send({}, sink, copy, stage);
    (void)w.Finish({{"X-Spyglass-Restore-Error", transfer::EscapeTrailer(*error)}});
    return;
  }
  (void)transfer::Send({}, sink, plan, StageFrom(std::move(contents)));
  (void)w.Finish({{"X-Spyglass-Restore-Error", ""}});
}

TEST_F(UIHostTest, LocalRestoreJobsOverHTTP) {
  transfer::Plan plan;
  // The folder has index 0 and the file index 1, so the content is given as {1, "hello"}; its 5
  // bytes match the size declared here.
  plan.Items = {FolderItem("docs"), FileItem("docs/a.txt", 5)};
  // Written by the test and read by the fake's handler, hence atomic.
  std::atomic<bool> fail{false};
  FakeBrowseHost browse([&](const httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path == "/api/copy") {
      if (fail) {
        // The non-ASCII message also tests that escaping for the trailer and unescaping at the
        // receiver agree.
        Stream(w, plan, {}, "ディスク full");
      } else {
        Stream(w, plan, {{1, "hello"}});
      }
      return;
    }
    Json(w, 200, R"({"jobs":[]})");
  });
  auto host = Start(browse.url());
  ASSERT_TRUE(host);
  const std::string ui = host->URL();
  const std::string ui_address = ui.substr(7, ui.size() - 8);
  const httpx::Headers h = {{"Content-Type", "application/json"},
                            {"X-Spyglass-Token", "S"},
                            {"Origin", "http://" + ui_address}};
  // Polls a job until its status is something other than "running". A reply that is not JSON or
  // has no status counts as not finished yet, and running out of time is recorded as a failure.
  auto wait = [&](const std::string& id) {
    JsonValue job;
    const bool ended = kv::testing::WaitUntil(
        [&] {
          Got g = Call(ui + "api/jobs/" + id, "GET", {{"X-Spyglass-Token", "S"}});
          auto v = ParseJson(g.body);
          if (!v || !v->Find("status") || v->Find("status")->string_value() == "running")
            return false;
          job = std::move(*v);
          return true;
        },
        10s, 5ms);
    if (ended) return job;
    ADD_FAILURE() << "job did not end";
    return JsonValue();
  };
  Got started = Call(ui + "api/copy", "POST", h,
                     R"({"destination":"D:\\out","conflict":"overwrite","restore_token":"RT"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto id = ParseJson(started.body)->Find("id")->string_value();
  JsonValue done = wait(id);
  EXPECT_EQ(done.Find("status")->string_value(), "completed");
  // D:\out maps to "out" under the drive's folder. That folder did not exist before, so the
  // restore created it as well.
  EXPECT_EQ(transfer::testing::Tree(drive_),
            (std::map<std::string, std::string>{
                {"out/", ""}, {"out/docs/", ""}, {"out/docs/a.txt", "hello"}}));
  auto seen = browse.seen();
  ASSERT_FALSE(seen.empty());
  // The job was polled after the copy request, yet the copy is still the last one seen: job status
  // is answered by the UI host itself.
  EXPECT_EQ(seen.back().target, "/api/copy");
  EXPECT_EQ(seen.back().token, "S");
  // The body reaches the browse host byte for byte, including the local destination.
  EXPECT_EQ(seen.back().body,
            R"({"destination":"D:\\out","conflict":"overwrite","restore_token":"RT"})");

  fail = true;
  Got again = Call(ui + "api/copy", "POST", h, R"({"destination":"D:\\out2"})");
  JsonValue failed = wait(ParseJson(again.body)->Find("id")->string_value());
  EXPECT_EQ(failed.Find("status")->string_value(), "error");
  // The job's error is a fixed prefix followed by the text from the trailer, readable again after
  // unescaping.
  EXPECT_EQ(failed.Find("error")->string_value(), "復元データの展開に失敗しました: ディスク full");
}

TEST_F(UIHostTest, CloseEndsJobsAndThePort) {
  FakeBrowseHost browse([&](const httpx::Request& r, httpx::ResponseWriter& w) {
    // Only the copy is held open, so other requests cannot delay the test.
    if (r.path != "/api/copy") return Json(w, 200, "{}");
    (void)w.Begin(200, {{"Content-Type", "application/x-kelvora-restore"}});
    // Holds the stream open until this server stops.
    kv::testing::WaitUntil([&] { return r.stop.stop_requested(); }, 10s);
    w.Abort();
  });
  auto host = Start(browse.url());
  ASSERT_TRUE(host);
  const std::string ui = host->URL();
  Got started = Call(ui + "api/copy", "POST",
                     {{"Content-Type", "application/json"}, {"X-Spyglass-Token", "S"}},
                     R"({"destination":"D:\\out"})");
  ASSERT_EQ(started.status, 200);
  // Waits until the copy has reached the fake, so that Close meets a job that has started its
  // transfer.
  kv::testing::WaitUntil([&] { return !browse.seen().empty(); }, 2500ms, 5ms);
  host->Close();
  // A refused connection shows up as an error in Got; an HTTP reply of any status would leave it
  // empty and fail the test.
  Got after = Call(ui);
  EXPECT_FALSE(after.error.empty()) << "the port still answers";
}

}  // namespace
}  // namespace kv::spyglass

namespace kv::spyglass {
namespace {

std::uint16_t PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Another login account reaches neither the page (with its UI token) nor the
// bootstrap (with the browse host's session token): its connections end without
// an answer and nothing of them reaches the browse host. The app's own account
// gets both, also the page without a UI token (at another path), whose bootstrap
// still yields the session token.
TEST_F(UIHostTest, AnotherAccountGetsNeitherThePageNorTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  // The fake echoes the token it was sent, so the body of a bootstrap reply shows which token the
  // UI host attached.
  FakeBrowseHost browse([](const httpx::Request& r, httpx::ResponseWriter& w) {
    Json(w, 200, "{\"token\":\"" + r.headers.Value("X-Spyglass-Token") + "\"}");
  });
  auto host = Start(browse.url());
  ASSERT_TRUE(host);
  const std::string ui = host->URL();
  const std::string address = ui.substr(7, ui.size() - 8);
  const std::uint16_t port = PortOf(address);
  for (const std::string target : {"/", "/api/bootstrap", "/index.html", "/healthz"}) {
    SCOPED_TRACE(target);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    // An empty string means that not even a status line came back, which sets this apart from the
    // 403 given for a foreign origin.
    EXPECT_EQ(httpx::testing::ExchangeAs(4242, port, request), "");
    EXPECT_EQ(httpx::testing::ExchangeAs(65534, port, request), "");
  }
  EXPECT_TRUE(browse.seen().empty());

  // The same server answers the test's own account, so the empty replies above depend on the
  // account and not on a server that is down.
  Got page = Call(ui);
  EXPECT_THAT(page.body, HasSubstr(host->UIToken()));
  Got boot = Call(ui + "api/bootstrap");
  EXPECT_EQ(boot.body, "{\"token\":\"pipe-token\"}");
  Got plain = Call(ui + "index.html");
  EXPECT_THAT(plain.body, ::testing::Not(HasSubstr(host->UIToken())));
  Got plain_boot = Call(ui + "api/bootstrap", "GET", {{"Origin", "http://" + address}});
  EXPECT_EQ(plain_boot.body, "{\"token\":\"pipe-token\"}");
}

// Two Origin fields, or two Host fields on a local route, are refused by the
// interceptor and never forwarded.
TEST_F(UIHostTest, TwoHostsOrTwoOriginsAreRefused) {
  FakeBrowseHost browse(
      [](const httpx::Request&, httpx::ResponseWriter& w) { Json(w, 200, "{}"); });
  auto host = Start(browse.url());
  ASSERT_TRUE(host);
  const std::string ui = host->URL();
  const std::string address = ui.substr(7, ui.size() - 8);
  const std::string own = "http://" + address;
  // The second case repeats the correct origin twice, so it is the duplication itself that is
  // refused, not a foreign value.
  struct Case {
    const char* name;
    std::string target;
    std::string fields;
  } cases[] = {
      {"two origins on a forwarded route", "/api/machines",
       "Host: " + address + "\r\nOrigin: " + own + "\r\nOrigin: http://evil.example\r\n"},
      {"two origins on a local route", "/api/jobs",
       "Host: " + address + "\r\nOrigin: " + own + "\r\nOrigin: " + own + "\r\n"},
      {"two hosts on a local route", "/api/jobs",
       "Host: " + address + "\r\nHost: evil.example\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is written by hand so that both copies of a field reach the server as separate
    // lines.
    httpx::testing::RawConn conn(PortOf(address));
    ASSERT_TRUE(conn.Send("GET " + c.target + " HTTP/1.1\r\n" + c.fields +
                          "X-Spyglass-Token: page\r\nConnection: close\r\n\r\n"));
    // "Connection: close" makes the server end the connection after its reply, so the read gets
    // all of it and the body can be matched at the very end.
    const std::string got = conn.Read(5s);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nforbidden\n"));
  }
  // Covers the first case above all, since /api/machines is a route that would otherwise be
  // forwarded.
  EXPECT_TRUE(browse.seen().empty());
}

}  // namespace
}  // namespace kv::spyglass
