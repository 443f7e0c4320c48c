/*
 * Drives a localRestorer through Handle() and checks its replies, the requests it sends and the
 * files it writes on the test drive D:. Two FakeClient objects replace the network: each Send()
 * records the call, asks the scripted route for an Answer and wraps its body in a HeldSource. Copy
 * jobs run in the background, so tests poll with WaitDone(), and the shared `released` flag lets
 * them freeze a restore stream while a job is still running. A test installs its route, and clears
 * the flag if it needs a held body, before it starts a job.
 */
#include "cmd/spyglass/local_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "cmd/spyglass/testing_drive.h"
#include "internal/base/testing/wait_until.h"
#include "internal/spyglass/transfer/test_env.h"
#include "internal/spyglass/transfer/test_util.h"

namespace kv::spyglass {
namespace {

using ::testing::HasSubstr;
using transfer::testing::FileItem;
using transfer::testing::FolderItem;
using transfer::testing::StreamOf;
using transfer::testing::ToString;
using transfer::testing::Tree;

// The page's own listener and the browse-and-restore host differ only in their port, so the origin
// checks have to compare ports too. kBase ends in "/" while the URLs expected below have a single
// slash after the port, which covers the trimming of the base address.
constexpr char kHost[] = "127.0.0.1:5000";
constexpr char kBase[] = "http://127.0.0.1:6000/";
constexpr char kToken[] = "session-a";

// A body that delivers `data`, holding back everything from `hold_at` on until
// Release() (or failing once the call's cancellation is signalled).
class HeldSource final : public transfer::ByteSource {
 public:
  HeldSource(std::string data, std::stop_token cancel, std::size_t hold_at,
             std::shared_ptr<std::atomic<bool>> released)
      : data_(std::move(data)), cancel_(cancel), hold_at_(hold_at), released_(released) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // The end test comes before the hold, so a source whose hold_at_ equals the data size never
    // waits: it delivers everything and then returns 0 as the end of the stream.
    if (pos_ >= data_.size()) return 0;
    if (pos_ >= hold_at_) {
      // Polls rather than blocks so that one loop can notice either event, the release or the stop
      // request. Cancellation surfaces as a read error, and without it a held job could not be
      // ended by the cancel route or Close().
      while (!released_->load()) {
        if (cancel_.stop_requested()) return Error("context canceled");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // A read that starts before the hold point is cut off at it, so the earlier bytes arrive
    // without waiting. With 2000 bytes, hold_at_ 1536 and a 4096-byte buffer, the first read
    // returns 1536 and the next one waits, then returns the remaining 464.
    std::size_t end =
        std::min({data_.size(), pos_ + out.size(), pos_ < hold_at_ ? hold_at_ : data_.size()});
    std::copy(data_.begin() + pos_, data_.begin() + end, out.begin());
    std::size_t n = end - pos_;
    pos_ = end;
    return n;
  }

 private:
  std::string data_;
  std::stop_token cancel_;
  std::size_t pos_ = 0;
  std::size_t hold_at_;
  std::shared_ptr<std::atomic<bool>> released_;
};

void WriteFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT_NE leaves only this helper when the file can't be opened; the calling test goes on,
  // already marked as failed.
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Distinct 16-byte values: the call's number (big-endian) and 0x18..0x1f.
class SequenceRandom final : public RandomSource {
 public:
  Result<> Fill(std::span<std::uint8_t> out) override {
    // The atomic counter gives each call its own number even when calls come from several threads.
    // Call 0 yields eight zero bytes followed by 0x18 to 0x1f, which is the first job id that the
    // copy test expects.
    std::uint64_t n = calls_++;
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = k < 8 ? static_cast<std::uint8_t>(n >> (8 * (7 - k)))
                     : static_cast<std::uint8_t>(0x10 + k);
    }
    return {};
  }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

struct Call {
  std::string method, url;
  httpx::Headers headers;
  std::string body;
};

// What the fake browse-and-restore host answers.
struct Answer {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> trailers;
  std::size_t hold_at = std::string::npos;  // hold the body from here until released
};

// Scripted HttpClient that can be called from the test and from job tasks at once. `route` runs
// while `mu` is held, so a route must not call Calls() or replace itself, which would lock the
// same mutex twice.
class FakeClient final : public HttpClient {
 public:
  Result<ClientReply> Send(std::stop_token cancel, std::string_view method, std::string_view url,
                           const httpx::Headers& headers, std::string body,
                           std::optional<std::chrono::milliseconds>) override {
    Call call{std::string(method), std::string(url), headers, std::move(body)};
    // Stands when no route is installed, so an unexpected call looks like an unreachable host
    // instead of calling an empty std::function.
    Result<Answer> answer = Error("connection refused");
    {
      std::lock_guard lock(mu);
      // Recorded before the route runs, so calls that end in a transport error are listed as well.
      calls.push_back(call);
      if (route) answer = route(call);
    }
    if (!answer) return answer.error();
    ClientReply r;
    r.status = answer->status;
    r.headers.Set("Content-Type", answer->content_type);
    // The clamp turns the default npos into the body size, which means no hold. The body is read
    // after Send() has returned and dropped the lock, so a held stream doesn't block other calls
    // to this client.
    r.body = std::make_unique<HeldSource>(answer->body, cancel,
                                          std::min(answer->hold_at, answer->body.size()), released);
    // Copied into the lambda because `answer` is a local of this call, while the reply's trailer
    // function is used after it. A trailer that wasn't set reads as an empty string.
    auto trailers = answer->trailers;
    r.trailer = [trailers](std::string_view name) {
      auto it = trailers.find(std::string(name));
      return it == trailers.end() ? std::string() : it->second;
    };
    return r;
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::function<Result<Answer>(const Call&)> route;  // Guarded by mu.
  std::vector<Call> calls;                           // Guarded by mu.
  // Starts as true, so bodies flow freely unless a test clears it. It is shared with each
  // HeldSource, so one store reaches all streams of this client, including those already being
  // read.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(true);
};

class LocalRestoreTest : public DriveDTest {
 protected:
  void SetUp() override {
    DriveDTest::SetUp();
    client_ = std::make_shared<FakeClient>();
    session_ = std::make_shared<FakeClient>();
    RestorerEnv env;
    // Separate fakes for the two roles, so a test can tell a session check from the calls made for
    // page requests and jobs. `fs` stays null, which selects the local file system, so restores
    // write real files.
    env.client = client_;
    env.session_client = session_;
    env.clock = &clock_;
    env.random = &random_;
    env.machine = &machine_;
    restorer_ = std::make_unique<localRestorer>(kBase, env);
    restorer_->SetHost(kHost);
  }

  // Builds a request as the page would send it, splitting `path` at the first "?" so that the
  // query is stored without it. An empty token leaves the session header out altogether, whereas a
  // blank one is sent as it is.
  static httpx::Request Req(std::string method, std::string path, std::string body = "",
                            std::string token = kToken) {
    httpx::Request r;
    r.method = std::move(method);
    std::size_t q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.query = path.substr(q + 1);
    r.headers.Set("Host", kHost);
    if (!token.empty()) r.headers.Set("X-Spyglass-Token", token);
    r.body = std::move(body);
    return r;
  }

  // For requests that must be answered locally. It reports a forwarded request with ADD_FAILURE
  // and returns an empty reply, because the fatal ASSERT macros only work in functions returning
  // void.
  httpx::Reply Must(const httpx::Request& r) {
    auto reply = restorer_->Handle(r);
    if (!reply) {
      ADD_FAILURE() << r.path << " was not answered locally";
      return {};
    }
    return *reply;
  }

  static JsonValue Json(const httpx::Reply& r) {
    auto v = ParseJson(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : JsonValue();
  }
  // Gives "" both for a missing key and for a value that isn't a string. Tests that need a key to
  // be absent therefore check Find() against nullptr.
  static std::string Str(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.Find(key);
    return m && m->is_string() ? m->string_value() : "";
  }

  // Polls the job until it leaves "running" (bounded).
  JsonValue WaitDone(const std::string& id, std::string token = kToken) {
    JsonValue v;
    const bool done = kv::testing::WaitUntil(
        [&] {
          v = Json(Must(Req("GET", "/api/jobs/" + id, "", token)));
          // Any status other than "running" ends the wait, so callers still have to check which
          // final state was reached.
          return Str(v, "status") != "running";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    if (done) return v;
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }

  // Returns as soon as the job is accepted, not when it is finished. A refusal by the
  // browse-and-restore host doesn't show here, since the job fetches the stream later and keeps
  // the failure in its record.
  std::string StartCopy(const std::string& body, std::string token = kToken) {
    httpx::Reply r = Must(Req("POST", "/api/copy", body, token));
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Json(r), "id");
  }

  // Takes the client's lock because a job task may be inside Send() at that moment. Routes that
  // capture a test's locals by reference need their jobs finished before those locals go away.
  void Route(std::function<Result<Answer>(const Call&)> f) {
    std::lock_guard lock(client_->mu);
    client_->route = std::move(f);
  }

  static std::string PlanReply(const transfer::Plan& plan, std::string extra = "") {
    // The file count is fixed at 2 whatever the plan holds. One-file plans still expect 2 in the
    // final reply, which shows that the host's own fields are passed through and not recounted
    // from the plan.
    return "{\"files\":2,\"plan\":" + transfer::EncodePlan(plan) + ",\"restore_token\":\"TOK\"" +
           extra + "}";
  }

  FakeClock clock_;
  SequenceRandom random_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<FakeClient> session_;
  // Declared last so that it is destroyed first: its destructor waits for every job task, and
  // those tasks may still use the clock, the random source and the clients above.
  std::unique_ptr<localRestorer> restorer_;
};

// One folder and two files, 3 items and 5 + 3 = 8 bytes in all. The item indexes 1 and 2 are the
// keys under which the tests hand the file contents to StreamOf().
transfer::Plan TwoFilePlan() {
  transfer::Plan plan;
  plan.Items = {FolderItem("docs"), FileItem("docs/a.txt", 5), FileItem("docs/b.bin", 3)};
  return plan;
}

TEST_F(LocalRestoreTest, RestoreRequestsAreCheckedBeforeAnythingIsSent) {
  // An empty `want` accepts any message, for errors whose wording isn't fixed here. "C:out" names
  // a drive but is relative to that drive's current folder, so it doesn't count as absolute, and
  // "Overwrite" fails because policy names are case-sensitive.
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"POST", "/api/copy", R"({"destination":"restore","conflict":"overwrite"})",
       "復元先には絶対パスを指定してください\n"},
      {"POST", "/api/copy", R"({"destination":"D:\\out","conflict":"replace"})",
       "invalid conflict policy\n"},
      {"POST", "/api/copy", R"({"destination":"D:\\out","conflict":"Overwrite"})",
       "invalid conflict policy\n"},
      {"GET", "/api/copy", R"({"destination":"D:\\out"})", "method not allowed\n"},
      {"POST", "/api/restore/preflight", R"({"destination":"C:out"})",
       "復元先には絶対パスを指定してください\n"},
      {"POST", "/api/image/restore/preflight", R"({"destination":)", ""},
      {"POST", "/api/image/copy", std::string(kMaxRestoreRequest + 1, ' '), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    httpx::Reply r = Must(Req(c.method, c.path, c.body));
    // Holds for the wrong method on a copy route too, which is answered with 400 here, while the
    // job routes answer 405.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
    } else {
      EXPECT_GT(r.body.size(), 1u);
    }
  }
  // No refused request may have reached the browse-and-restore host, not even the one whose body
  // is a single byte over the limit.
  EXPECT_TRUE(client_->Calls().empty());
}

// Covers two levels of checking. A foreign Origin is refused on every path tried, even one that
// would be forwarded, while the exact Host and a session token are demanded only of the routes
// answered locally. A job id missing from the local table is left to the forwarder.
TEST_F(LocalRestoreTest, GateRefusesForeignOriginsAndUnsessionedLocalRoutes) {
  struct Case {
    std::string path, host, origin, token;
    bool forwarded;
  } cases[] = {
      {"/api/machines", kHost, "http://evil.example", kToken, false},
      {"/api/machines", kHost, "http://127.0.0.1:6000", kToken, false},
      {"/api/machines", kHost, "", "", true},
      {"/api/machines", kHost, std::string("http://") + kHost, kToken, true},
      {"/api/jobs", "localhost:5000", "", kToken, false},
      {"/api/jobs", kHost, "", "", false},
      {"/api/fs/exists", kHost, "http://127.0.0.1:5001", kToken, false},
      {"/api/jobs/unknown", kHost, "", kToken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " host=" + c.host + " origin=" + c.origin + " token=" + c.token);
    httpx::Request r = Req("GET", c.path, "", c.token);
    r.headers.Set("Host", c.host);
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    auto reply = restorer_->Handle(r);
    if (c.forwarded) {
      // "Forwarded" means that Handle() returns no reply. The restorer sends nothing itself in
      // that case, which the final check on the recorded calls confirms.
      EXPECT_FALSE(reply.has_value());
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 403);
      EXPECT_EQ(reply->body, "forbidden\n");
    }
  }
  EXPECT_TRUE(client_->Calls().empty());
}

TEST_F(LocalRestoreTest, PreflightCompletesTheReplyWithLocalFindings) {
  // Puts the docs folder and docs/a.txt in place but not docs/b.bin, so restoring the three-item
  // plan to D:\out meets 2 collisions: an existing folder counts as well as an existing file.
  ASSERT_EQ(::mkdir((drive_ + "/out").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((drive_ + "/out/docs").c_str(), 0700), 0);
  WriteFile(drive_ + "/out/docs/a.txt", "old");
  WriteFile(drive_ + "/file", "x");

  transfer::Plan single;
  single.Items = {FileItem("a.txt", 5)};
  // With `exact` set, the destination is the path of the file itself and its parent must be an
  // existing folder. Without it, the destination is a folder that may still be missing but must
  // not be a file. An error of "*" accepts any non-empty text.
  struct Case {
    std::string name, destination;
    bool exact;
    transfer::Plan plan;
    std::int64_t collisions;
    bool exists, is_dir, valid;
    std::string error;
  } cases[] = {
      {"tree with a folder and a file present", "D:\\out", false, TwoFilePlan(), 2, true, true,
       true, ""},
      {"new folder", "D:\\new", false, TwoFilePlan(), 0, false, false, true, ""},
      {"folder mode onto a file", "D:\\file", false, TwoFilePlan(), 0, true, false, false,
       "復元先はフォルダーではありません"},
      {"exact below a file", "D:\\file\\a.txt", true, single, 0, false, false, false, "*"},
      {"exact with a missing parent", "D:\\missing\\a.txt", true, single, 0, false, false, false,
       "*"},
      {"exact onto an existing file", "D:\\out\\docs\\a.txt", true, single, 1, true, false, true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route([&](const Call&) -> Result<Answer> {
      return Answer{200, "application/json", PlanReply(c.plan)};
    });
    // The odd spelling of "Destination" and "EXACT" is deliberate input: both must be recognized
    // regardless of case, or the exact cases would give other findings. The body must still reach
    // the host with its keys unchanged.
    OrderedJson request = {{"machine", "m"},
                           {"Destination", c.destination},
                           {"EXACT", c.exact},
                           {"conflict", "overwrite"},
                           {"password", "pw"}};
    std::string body = JsonCompact(request);
    httpx::Reply r = Must(Req("POST", "/api/restore/preflight", body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
    JsonValue v = Json(r);
    // The plan is only input for the local checks and is taken out of the reply, while the restore
    // token stays in for the page to use in its copy request.
    EXPECT_EQ(v.Find("plan"), nullptr);
    EXPECT_EQ(Str(v, "restore_token"), "TOK");
    EXPECT_EQ(*v.Find("files")->AsInt64(), 2);
    EXPECT_EQ(*v.Find("collisions")->AsInt64(), c.collisions);
    EXPECT_EQ(*v.Find("overwrite")->AsBool(), c.collisions > 0);
    EXPECT_EQ(*v.Find("destination_exists")->AsBool(), c.exists);
    EXPECT_EQ(*v.Find("destination_is_directory")->AsBool(), c.is_dir);
    EXPECT_EQ(*v.Find("destination_valid")->AsBool(), c.valid);
    if (c.error == "*") {
      EXPECT_FALSE(Str(v, "destination_error").empty());
    } else {
      EXPECT_EQ(Str(v, "destination_error"), c.error);
    }
    // The request went to the same route, byte for byte, with the session token.
    Call sent = client_->Calls().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "http://127.0.0.1:6000/api/restore/preflight");
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.headers.Value("X-Spyglass-Token"), kToken);
    EXPECT_EQ(sent.headers.Value("Content-Type"), "application/json");
  }
}

// Separates three kinds of failure: a transport error becomes 502 with its message, an error
// status from the host is relayed with its body untouched, and a 200 reply without a usable plan
// becomes 502. The plan with "../escape" is rejected because that path would leave the destination
// folder.
TEST_F(LocalRestoreTest, PreflightFailuresOfTheBrowseHost) {
  transfer::Plan unsafe;
  unsafe.Items = {FileItem("../escape", 1)};
  struct Case {
    std::string name;
    Result<Answer> answer;
    int status;
    std::string body;
  } cases[] = {
      {"unreachable", Error("dial tcp: connection refused"), 502, "dial tcp: connection refused\n"},
      {"error relayed", Answer{403, "application/json", R"({"code":"forbidden","error":"x"})"}, 403,
       R"({"code":"forbidden","error":"x"})"},
      {"no plan", Answer{200, "application/json", R"({"restore_token":"T"})"}, 502,
       "サービスが安全な復元プランを返しませんでした\n"},
      {"unsafe plan", Answer{200, "application/json", PlanReply(unsafe)}, 502,
       "サービスが安全な復元プランを返しませんでした\n"},
      {"not an object", Answer{200, "application/json", "[1]"}, 502, ""},
      {"not JSON", Answer{200, "application/json", "{oops"}, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route([&](const Call&) { return c.answer; });
    httpx::Reply r =
        Must(Req("POST", "/api/image/restore/preflight", R"({"destination":"D:\\o"})"));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_GT(r.body.size(), 1u);
    }
  }
}

TEST_F(LocalRestoreTest, CopyRunsALocalJobThatWritesTheStream) {
  transfer::Plan plan = TwoFilePlan();
  // The explicit length is needed because the content starts with a NUL byte, at which a plain C
  // string would end.
  std::string stream =
      ToString(StreamOf(plan, {{1, "hello"}, {2, std::string("\x00\x01\x02", 3)}}));
  Route([&](const Call& call) -> Result<Answer> {
    Answer a{200, "application/x-kelvora-restore", stream};
    a.hold_at = 1024 + 512;  // the plan and the first header arrive, then it waits
    EXPECT_EQ(call.url, "http://127.0.0.1:6000/api/copy");
    return a;
  });
  // Cleared before the start, so the job cannot finish before the test has seen it "running".
  client_->released->store(false);
  const std::string body =
      R"({"restore_token":"TOK","destination":"D:\\out","conflict":"overwrite"})";
  std::string id = StartCopy(body);
  EXPECT_THAT(id, ::testing::MatchesRegex("local-[0-9a-f]{32}"));
  // The job id is "local-" plus 16 random bytes in hex. This is the first draw from
  // SequenceRandom, hence 16 zeros for call number 0 and then 18 to 1f.
  EXPECT_EQ(id, "local-000000000000000018191a1b1c1d1e1f");

  JsonValue running = Json(Must(Req("GET", "/api/jobs/" + id)));
  EXPECT_EQ(Str(running, "status"), "running");
  EXPECT_EQ(Str(running, "destination"), "D:\\out");
  client_->released->store(true);

  JsonValue done = WaitDone(id);
  EXPECT_EQ(Str(done, "status"), "completed") << Str(done, "error");
  // The folder counts as an item, so 1 folder and 2 files make 3, while only file contents count
  // as bytes: 5 + 3 = 8.
  EXPECT_EQ(*done.Find("done")->AsInt64(), 3);
  EXPECT_EQ(*done.Find("total")->AsInt64(), 3);
  EXPECT_EQ(*done.Find("bytes_done")->AsInt64(), 8);
  EXPECT_EQ(*done.Find("bytes_total")->AsInt64(), 8);
  EXPECT_EQ(*done.Find("skipped")->AsInt64(), 0);
  EXPECT_EQ(Str(done, "current"), "docs/b.bin");
  EXPECT_EQ(Str(done, "started_at"), "2023-11-14T22:13:20Z");
  // Equal to the start time because the fake clock isn't advanced in this test.
  EXPECT_EQ(Str(done, "completed_at"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(done.Find("kind"), nullptr);
  EXPECT_EQ(done.Find("error"), nullptr);
  // The top folder "out/" isn't in the plan; the restore creates the missing destination itself.
  EXPECT_EQ(Tree(drive_), (std::map<std::string, std::string>{
                              {"out/", ""},
                              {"out/docs/", ""},
                              {"out/docs/a.txt", "hello"},
                              {"out/docs/b.bin", std::string("\x00\x01\x02", 3)}}));
  EXPECT_TRUE(TempFolderEmpty());
  Call sent = client_->Calls().back();
  EXPECT_EQ(sent.body, body);
  EXPECT_EQ(sent.headers.Value("X-Spyglass-Token"), kToken);
}

TEST_F(LocalRestoreTest, JobErrors) {
  transfer::Plan plan = TwoFilePlan();
  std::string stream = ToString(StreamOf(plan, {{1, "hello"}, {2, "abc"}}));
  // Drops the tail so that the stream ends early. The job must report this as an error even though
  // the HTTP status was 200 and the content type was right.
  std::string cut = stream.substr(0, stream.size() - 2048);
  // The host's text is trimmed and limited to 4096 bytes, so 5000 "e" characters come back as
  // 4096. A 200 reply of another content type is a failure too. When the stream breaks off, the
  // trailer gives the reason in query encoding: "disk+gone%21" reads as "disk gone!".
  struct Case {
    std::string name;
    Result<Answer> answer;
    std::string error;
  } cases[] = {
      {"refused", Answer{403, "application/json", "  {\"code\":\"forbidden\",\"error\":\"bad\"}\n"},
       "復元データの取得に失敗しました (403): {\"code\":\"forbidden\",\"error\":\"bad\"}"},
      {"other type", Answer{200, "application/json", "{}"},
       "復元データの取得に失敗しました (200): {}"},
      {"long refusal", Answer{500, "text/plain", std::string(5000, 'e')},
       "復元データの取得に失敗しました (500): " + std::string(4096, 'e')},
      {"transport", Error("connection reset"), "connection reset"},
      {"stream cut with trailer",
       Answer{200,
              "application/x-kelvora-restore",
              cut,
              {{"X-Spyglass-Restore-Error", "disk+gone%21"}}},
       "復元データの展開に失敗しました: disk gone!"},
      {"stream cut without trailer", Answer{200, "application/x-kelvora-restore", cut}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route([&](const Call&) { return c.answer; });
    std::string id = StartCopy(R"({"destination":"D:\\o","conflict":"overwrite"})");
    // Waiting here also keeps the route's reference to `c` valid, as the job is over before the
    // loop moves on to the next case.
    JsonValue done = WaitDone(id);
    EXPECT_EQ(Str(done, "status"), "error");
    if (c.error == "*") {
      EXPECT_THAT(Str(done, "error"), HasSubstr("restore stream"));
    } else {
      EXPECT_EQ(Str(done, "error"), c.error);
    }
    EXPECT_NE(done.Find("completed_at"), nullptr);
  }
}

TEST_F(LocalRestoreTest, CancelRouteAndCloseEndRunningJobsAsCancelled) {
  std::string stream = ToString(StreamOf(TwoFilePlan(), {{1, "hello"}, {2, "abc"}}));
  Route([&](const Call&) -> Result<Answer> {
    Answer a{200, "application/x-kelvora-restore", stream};
    a.hold_at = 100;
    return a;
  });
  // Never set back to true in this test, so neither job can complete and only cancellation can end
  // them.
  client_->released->store(false);
  std::string a = StartCopy(R"({"destination":"D:\\a"})");
  std::string b = StartCopy(R"({"destination":"D:\\b"})");

  // Another session sees neither; wrong methods are refused.
  EXPECT_EQ(Must(Req("GET", "/api/jobs/" + a, "", "session-b")).status, 403);
  EXPECT_EQ(Must(Req("POST", "/api/jobs/" + a + "/cancel", "{}", "session-b")).status, 403);
  // Seeing a job takes GET and cancelling it takes POST. Each method is refused on the other's
  // path with 405, and the job goes on running.
  EXPECT_EQ(Must(Req("GET", "/api/jobs/" + a + "/cancel")).status, 405);
  EXPECT_EQ(Must(Req("POST", "/api/jobs/" + a)).status, 405);

  httpx::Reply cancelled = Must(Req("POST", "/api/jobs/" + a + "/cancel", "{}"));
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, "{\"ok\":true}\n");
  JsonValue va = WaitDone(a);
  EXPECT_EQ(Str(va, "status"), "cancelled");
  // The interrupted read does fail, but a cancelled job must not show that as an error of its own.
  EXPECT_EQ(va.Find("error"), nullptr);

  restorer_->Close();
  // Close() ends the jobs without dropping their records, so their final state can still be read
  // afterwards.
  EXPECT_EQ(Str(WaitDone(b), "status"), "cancelled");
}

TEST_F(LocalRestoreTest, ListMergesHostJobsWithThisSessionsLocalJobsNewestFirst) {
  std::string stream = ToString(StreamOf(TwoFilePlan(), {{1, "hello"}, {2, "abc"}}));
  Route([&](const Call& call) -> Result<Answer> {
    if (call.url.ends_with("/api/jobs")) {
      EXPECT_EQ(call.method, "GET");
      return Answer{200, "application/json",
                    R"({"jobs":[{"id":"VERIFY1","kind":"verify","status":"running","done":1,)"
                    R"("total":9,"started_at":"2023-11-14T22:13:25Z","extra":"dropped"}]})"};
    }
    return Answer{200, "application/x-kelvora-restore", stream};
  });
  std::string older = StartCopy(R"({"destination":"D:\\x"})");
  // Places the host's job between the two local ones: `older` starts at 22:13:20, VERIFY1 at
  // 22:13:25 and `newer` at 22:13:30. The merged list must therefore sort by start time and not
  // just append one list to the other.
  clock_.Advance(std::chrono::seconds(10));
  std::string newer = StartCopy(R"({"destination":"D:\\y"})");
  std::string foreign = StartCopy(R"({"destination":"D:\\z"})", "session-b");
  // All three jobs must be over before the list is requested. A job still on its way to the host
  // could otherwise record its copy call last, and the check on Calls().back() would look at the
  // wrong request.
  WaitDone(older);
  WaitDone(newer);
  WaitDone(foreign, "session-b");

  httpx::Reply r = Must(Req("GET", "/api/jobs"));
  ASSERT_EQ(r.status, 200) << r.body;
  JsonValue v = Json(r);
  std::vector<std::string> ids;
  for (const JsonValue& j : v.Find("jobs")->items()) ids.push_back(Str(j, "id"));
  // The job started by session-b is missing from this list, as local jobs are shown only to the
  // session that started them.
  EXPECT_EQ(ids, (std::vector<std::string>{newer, "VERIFY1", older}));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("extra")));
  // Host entries are rebuilt from the known fields, so unknown ones are dropped and missing
  // counters appear as 0.
  EXPECT_THAT(r.body, HasSubstr(R"({"id":"VERIFY1","kind":"verify","status":"running","done":1,)"
                                R"("total":9,"bytes_done":0,"bytes_total":0,"skipped":0,)"
                                R"("started_at":"2023-11-14T22:13:25Z"})"));
  EXPECT_EQ(client_->Calls().back().headers.Value("X-Spyglass-Token"), kToken);

  EXPECT_EQ(Must(Req("POST", "/api/jobs", "{}")).status, 405);
  Route([](const Call&) -> Result<Answer> { return Answer{403, "application/json", "nope"}; });
  httpx::Reply refused = Must(Req("GET", "/api/jobs"));
  // When the host refuses the list, its status and body are relayed instead of a list with local
  // jobs alone.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "nope");
}

TEST_F(LocalRestoreTest, StartPrunesFinishedJobsOnlyWhenTheTableIsFull) {
  std::string stream = ToString(StreamOf(TwoFilePlan(), {{1, "hello"}, {2, "abc"}}));
  // The route keeps its own copy: jobs cancelled at the end may still reach it
  // after this body has returned, until the fixture ends the restorer.
  Route([stream](const Call& call) -> Result<Answer> {
    if (call.url.ends_with("/api/jobs")) return Answer{200, "application/json", R"({"jobs":[]})"};
    Answer a{200, "application/x-kelvora-restore", stream};
    a.hold_at = 100;
    return a;
  });
  // The host contributes an empty list here, so the number of entries is the number of local jobs
  // this session has in the table.
  auto count = [&] {
    JsonValue v = Json(Must(Req("GET", "/api/jobs")));
    return v.Find("jobs")->items().size();
  };
  // 128 finished jobs (cancelled), then one more start: 128 remain.
  client_->released->store(false);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxJobs; ++i) ids.push_back(StartCopy(R"({"destination":"D:\\p"})"));
  for (const auto& id : ids) Must(Req("POST", "/api/jobs/" + id + "/cancel", "{}"));
  for (const auto& id : ids) WaitDone(id);
  StartCopy(R"({"destination":"D:\\p"})");
  // The start finds 128 jobs, removes one finished job and adds its own: 128 - 1 + 1 = 128.
  // Pruning makes room for the new job and doesn't clear out all finished ones.
  EXPECT_EQ(count(), kMaxJobs);
  // Now 1 running and 127 finished: the next start prunes the finished ones.
  for (std::size_t i = 0; i < kMaxJobs - 1; ++i) StartCopy(R"({"destination":"D:\\p"})");
  EXPECT_EQ(count(), kMaxJobs);
  // All 128 running: the table grows.
  StartCopy(R"({"destination":"D:\\p"})");
  // Running jobs are never pruned, so the limit of 128 gives way and the count reaches 129.
  EXPECT_EQ(count(), kMaxJobs + 1);
  restorer_->Close();
}

TEST_F(LocalRestoreTest, ExistenceCheck) {
  ASSERT_EQ(::mkdir((drive_ + "/dir").c_str(), 0700), 0);
  WriteFile(drive_ + "/f", "x");
  {
    // Set by hand because Route() changes only the other client. The session check asks for
    // /api/machines with the caller's token and takes the host's status as its verdict.
    std::lock_guard lock(session_->mu);
    session_->route = [](const Call& call) -> Result<Answer> {
      EXPECT_EQ(call.url, "http://127.0.0.1:6000/api/machines");
      if (call.headers.Value("X-Spyglass-Token") == kToken) {
        return Answer{200, "application/json", "{}"};
      }
      return Answer{403, "application/json", "{}"};
    };
  }
  // The query is decoded before use: "D%3A%5Cdir" is D:\dir and "+" becomes a space. An unknown
  // drive counts as a path that doesn't exist, not as an error, while a relative or missing path
  // is a bad request.
  struct Case {
    std::string query, token;
    int status;
    std::string body;
  } cases[] = {
      {"path=D%3A%5Cdir", kToken, 200, "{\"exists\":true,\"is_dir\":true}\n"},
      {"path=D:%5Cf", kToken, 200, "{\"exists\":true,\"is_dir\":false}\n"},
      {"path=D:%5Cnone", kToken, 200, "{\"exists\":false,\"is_dir\":false}\n"},
      {"path=Q:%5Cunknown+drive", kToken, 200, "{\"exists\":false,\"is_dir\":false}\n"},
      {"path=dir", kToken, 400, "path must be absolute\n"},
      {"", kToken, 400, "path must be absolute\n"},
      {"path=D:%5Cdir", "session-b", 403, "forbidden\n"},
      {"path=D:%5Cdir", "   ", 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.token);
    httpx::Reply r = Must(Req("GET", "/api/fs/exists?" + c.query, "", c.token));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(Must(Req("POST", "/api/fs/exists?path=D:%5Cdir", "{}")).status, 405);
}

}  // namespace
}  // namespace kv::spyglass
