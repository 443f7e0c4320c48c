/*
 * Tests the server side of the IPC protocol against fake pipes, from the order of its checks on
 * one connection to the load limits of the full listener. Tests that run ServeConn first put
 * whatever the client sends into the pipe, then serve on the same thread, then read the client end
 * until it closes, so the reply can be compared byte for byte without a second thread. A recording
 * handler shows whether a request got past the checks and with which rights. The load test instead
 * runs ListenAndServe on a thread of its own, dials it under several identities, and has to
 * request the stop before it can collect the result.
 */
#include "internal/ipc/server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/testing/wait_until.h"
#include "internal/ipc/server_internal.h"
#include "internal/ipc/wire.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/testing/fake_named_pipe.h"

namespace kv::ipc {
namespace {

using platform::WellKnownSid;
using platform::testing::FakePipeConnection;
using platform::testing::FakePipeIdentity;
using platform::testing::NewFakePipePair;
using SteadyTime = std::chrono::steady_clock::time_point;

// Answers every request with type "Handled:<type>", records the privileged flag,
// and answers an unknown type the way the dispatcher does.
class RecordingHandler : public Handler {
 public:
  // The lock matters when ListenAndServe serves connections side by side. Tests read the vectors
  // without taking it, so they must do so after serving has ended.
  Response Handle(const Context& ctx, const Request& request) override {
    std::lock_guard lock(mu_);
    calls.push_back(request.Type);
    privileged.push_back(CanManageCommands(ctx));
    // A context without a uid is recorded as 4294967295, which can't be mistaken for account 0,
    // the uid the load test expects for the system client.
    uids.push_back(ctx.uid.value_or(~0u));
    Response r;
    r.IPCVersion = 7;  // the server overwrites it
    if (request.Type == "Nonsense") {
      r.Type = "Error";
      r.Error = "unknown request type";
      return r;
    }
    r.Type = "Handled:" + request.Type;
    r.OK = true;
    return r;
  }
  // Guards the three vectors below. Each call appends once to every one of them, so equal indexes
  // describe the same call.
  std::mutex mu_;
  std::vector<std::string> calls;
  std::vector<bool> privileged;
  std::vector<std::uint32_t> uids;
};

// Returns an empty string on success, so comparing the result with "" prints the error's own text
// when a write fails.
std::string Write(FakePipeConnection& c, const std::string& text) {
  auto r = c.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return r ? "" : r.error().message();
}

// Everything the peer sends until it closes or the read fails.
std::string ReadAll(platform::PipeConnection& c) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    // A failed read and a clean close both end the loop, and what arrived before is kept. An
    // expected "" therefore means that no reply bytes came, not how the connection ended.
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Serves one connection whose client sends `request_text` without closing its
// side, and returns the raw reply.
std::string ServeOnce(const FakePipeIdentity& identity, const std::string& request_text,
                      Handler& handler, SteadyTime now = std::chrono::steady_clock::now()) {
  // Everything runs on the calling thread: the request is already in the pipe when ServeConn
  // starts to read, and the reply is read after it returns. The closed() check comes before
  // ReadAll, which would have no end to wait for if the server had left its side open.
  auto [client, server] = NewFakePipePair(identity);
  EXPECT_EQ(Write(*client, request_text), "");
  std::stop_source stop;
  internal::ServeConn(stop.get_token(), *server, handler, now);
  EXPECT_TRUE(server->closed());
  return ReadAll(*client);
}

// Builds the exact bytes expected on the wire, final newline included. A non-empty `error` selects
// the error reply and `type` is then ignored; an empty one gives a successful reply with version
// 1, which also proves that the handler's 7 was replaced.
std::string Reply(const std::string& type, const std::string& error) {
  Response r = error.empty() ? Response{} : ErrorResponse(error);
  if (error.empty()) {
    r.IPCVersion = 1;
    r.Type = type;
    r.OK = true;
  }
  return JsonCompact(ToJson(r)) + "\n";
}

FakePipeIdentity Interactive() { return {.interactive = true}; }
FakePipeIdentity Admin() { return {.interactive = true, .administrators = true}; }
// Neither interactive nor an administrator, so this client is admitted for being LocalSystem
// alone.
FakePipeIdentity System() { return {.local_system = true}; }

// The fourteen types of the allow-set come first, then TestCommand and a type that doesn't exist.
// A new request type belongs here too, and the count of 14 below rises with it if unprivileged
// clients may send it.
const char* const kAllTypes[] = {
    "GetStatus",           "GetSettings",
    "SaveSettings",        "TestConnection",
    "StartBackupNow",      "AbortBackup",
    "ResumeBackup",        "ListRunLogs",
    "GetRunLog",           "GetDestinationAccess",
    "StartViewHost",       "StopViewHost",
    "GetEncryptionStatus", "GetCommandCapabilities",
    "TestCommand",         "Nonsense",
};

TEST(ServerTest, AllowSetHoldsEveryTypeButTestCommand) {
  int open = 0;
  for (const char* type : kAllTypes) open += IsUnprivilegedRequestType(type) ? 1 : 0;
  EXPECT_EQ(open, 14);
  EXPECT_FALSE(IsUnprivilegedRequestType("TestCommand"));
  // The comparison is case-sensitive: another spelling of an allowed type is not allowed.
  EXPECT_FALSE(IsUnprivilegedRequestType("getstatus"));
}

// Every identity against every request type: who reaches the handler, with which
// flag, and which text everyone else gets.
TEST(ServerTest, AuthorizationTable) {
  // kDenied is a refusal of the client, whatever it asks for; kNotAuthorized is a refusal of the
  // type to a client that was admitted.
  enum Outcome { kHandled, kDenied, kNotAuthorized };
  // The failure rows carry a group that would otherwise admit the client, so they prove that a
  // failed query refuses it. In "system query fails" the client is both interactive and an
  // administrator, yet the failing LocalSystem query alone is enough for a denial.
  struct Case {
    const char* name;
    FakePipeIdentity identity;
    Outcome open_types;    // the fourteen types of the allow-set
    Outcome closed_types;  // TestCommand and an unknown type
    // Compared only in rows where the handler runs; denied rows leave it false.
    bool privileged;
  } cases[] = {
      {"interactive user", Interactive(), kHandled, kNotAuthorized, false},
      {"elevated administrator", Admin(), kHandled, kHandled, true},
      {"administrator only", {.administrators = true}, kHandled, kHandled, true},
      {"local system", System(), kHandled, kHandled, true},
      {"no group", {}, kDenied, kDenied, false},
      {"no pipe handle", {.local_system = true, .no_handle = true}, kDenied, kDenied, false},
      {"impersonation fails",
       {.local_system = true, .impersonate_error = 5},
       kDenied,
       kDenied,
       false},
      {"token fails", {.local_system = true, .open_token_error = 1008}, kDenied, kDenied, false},
      {"interactive query fails",
       {.local_system = true, .failing_sid = WellKnownSid::WinInteractiveSid},
       kDenied,
       kDenied,
       false},
      {"system query fails",
       {.interactive = true,
        .administrators = true,
        .failing_sid = WellKnownSid::WinLocalSystemSid},
       kDenied,
       kDenied,
       false},
  };
  for (const Case& tc : cases) {
    for (const char* type : kAllTypes) {
      SCOPED_TRACE(std::string(tc.name) + " / " + type);
      // A new handler for each of the 160 pairs (10 identities, 16 types), so one recorded call
      // means this very request got through.
      RecordingHandler handler;
      std::string reply = ServeOnce(
          tc.identity, std::string(R"({"ipc_version":1,"type":")") + type + "\"}\n", handler);
      // The column is picked with the server's own allow-set function. This test thus proves that
      // the server obeys the set, while AllowSetHoldsEveryTypeButTestCommand pins down what is in
      // it.
      Outcome want = IsUnprivilegedRequestType(type) ? tc.open_types : tc.closed_types;
      switch (want) {
        case kHandled:
          // A privileged client gets past the allow-set even with an unknown type, so this error
          // comes from the handler, which has recorded the flag before it answers.
          if (std::string(type) == "Nonsense") {
            EXPECT_EQ(reply, Reply("", "unknown request type"));
          } else {
            EXPECT_EQ(reply, Reply(std::string("Handled:") + type, ""));
          }
          ASSERT_EQ(handler.privileged.size(), 1u);
          EXPECT_EQ(handler.privileged[0], tc.privileged);
          break;
        case kDenied:
          EXPECT_EQ(reply, Reply("", "IPC access denied"));
          EXPECT_TRUE(handler.calls.empty());
          break;
        case kNotAuthorized:
          EXPECT_EQ(reply, Reply("", "IPC request is not authorized"));
          EXPECT_TRUE(handler.calls.empty());
          break;
      }
    }
  }
}

// Authorization comes first (nothing of a stranger's request is read), then
// decoding, then the version, then the allow-set.
TEST(ServerTest, CheckOrder) {
  // Each row breaks one check or several, and the reply shows which one was made first. An empty
  // request ends before a value starts and gives "EOF"; a lone opening part has started one and
  // gives "unexpected EOF". The oversized request of the admitted client is kMaxRequestBytes + 11
  // characters long: 9 before the run of x and 2 after it.
  struct Case {
    const char* name;
    FakePipeIdentity identity;
    std::string request;
    std::string reply;
  } cases[] = {
      {"malformed JSON from a stranger", {}, "{\"type\":}\n", Reply("", "IPC access denied")},
      {"oversized request from a stranger",
       {},
       std::string(kMaxRequestBytes + 10, ' '),
       Reply("", "IPC access denied")},
      {"oversized request", Interactive(),
       "{\"type\":\"" + std::string(kMaxRequestBytes, 'x') + "\"}", Reply("", "message too large")},
      {"wrong value type", Interactive(), R"({"ipc_version":"1","type":"GetStatus"})", ""},
      {"version 2 from a stranger",
       {},
       R"({"ipc_version":2,"type":"GetStatus"})",
       Reply("", "IPC access denied")},
      {"version 2", Interactive(), R"({"ipc_version":2,"type":"GetStatus"})",
       Reply("", "unsupported ipc_version")},
      {"no version", System(), R"({"type":"GetStatus"})", Reply("", "unsupported ipc_version")},
      {"version before allow-set", Interactive(), R"({"ipc_version":0,"type":"TestCommand"})",
       Reply("", "unsupported ipc_version")},
      {"end of data", System(), "", Reply("", "EOF")},
      {"cut off", System(), R"({"ipc_version":1,)", Reply("", "unexpected EOF")},
      {"not an object", System(), "[1]",
       Reply("", "json: cannot decode a non-object value into Request")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingHandler handler;
    auto [client, server] = NewFakePipePair(tc.identity);
    ASSERT_EQ(Write(*client, tc.request), "");
    // A request without a complete value ends when the client stops writing.
    client->CloseWrite();
    std::stop_source stop;
    internal::ServeConn(stop.get_token(), *server, handler, std::chrono::steady_clock::now());
    std::string reply = ReadAll(*client);
    if (tc.reply.empty()) {
      // The decoder's own text, whatever the client is.
      auto parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      Response r;
      ASSERT_TRUE(FromJson(*parsed, r));
      EXPECT_EQ(r.Type, "Error");
      EXPECT_EQ(r.IPCVersion, 1);
      EXPECT_NE(r.Error, "");
      // Proves that the client was admitted and that the refusal came from a later step.
      EXPECT_NE(r.Error, "IPC access denied");
    } else {
      EXPECT_EQ(reply, tc.reply);
    }
    EXPECT_TRUE(handler.calls.empty());
  }
}

// What follows the request's value is never read; the reply goes out although the
// client keeps its side open.
TEST(ServerTest, ValueEndsTheRequest) {
  // The leading space is skipped and the first closing brace ends the value, so the broken text
  // after it can't spoil the request. ServeOnce leaves the client's side open, so a server that
  // waited for the end of the data would not get to its reply.
  RecordingHandler handler;
  std::string reply =
      ServeOnce(System(), R"( {"ipc_version":1,"type":"GetStatus"}{"garbage)", handler);
  EXPECT_EQ(reply, Reply("Handled:GetStatus", ""));
}

// The deadline is 120 s from the injected now; once it passes, neither the
// request nor the error reply gets through and the connection is closed.
TEST(ServerTest, DeadlineFromInjectedClock) {
  RecordingHandler handler;
  auto [client, server] = NewFakePipePair(System());
  // A fixed point five hours after the clock's zero, so the deadline must come out at 18000 + 120
  // = 18120 s. A server that asked the real clock would set a different one.
  SteadyTime now = SteadyTime() + std::chrono::hours(5);
  server->Expire();
  std::stop_source stop;
  internal::ServeConn(stop.get_token(), *server, handler, now);
  EXPECT_EQ(server->deadline(), now + std::chrono::seconds(120));
  EXPECT_TRUE(server->closed());
  EXPECT_EQ(ReadAll(*client), "");
  EXPECT_TRUE(handler.calls.empty());
}

TEST(ServerTest, SlowRequestTimesOutOnTheRealClock) {
  RecordingHandler handler;
  auto [client, server] = NewFakePipePair(System());
  // An object that is opened but never closed: with the client's side still open, only the
  // deadline can end the read.
  ASSERT_EQ(Write(*client, R"({"ipc_version":1,)"), "");
  std::stop_source stop;
  // A now 120 s in the past puts the deadline in the past: the read fails at once.
  internal::ServeConn(stop.get_token(), *server, handler,
                      std::chrono::steady_clock::now() - std::chrono::seconds(120));
  EXPECT_EQ(ReadAll(*client), "");
  EXPECT_TRUE(handler.calls.empty());
}

TEST(ServerTest, ContextWithoutFlagIsNotPrivileged) {
  // A context whose flag was never set counts as unprivileged, so forgetting to set it withholds
  // rights rather than granting them.
  EXPECT_FALSE(CanManageCommands(Context{}));
  EXPECT_FALSE(CanManageCommands(Context{{}, false}));
  EXPECT_TRUE(CanManageCommands(Context{{}, true}));
}

TEST(ServerTest, AuthorizationErrorsKeepTheirCause) {
  struct Case {
    FakePipeIdentity identity;
    std::string error;
  } cases[] = {
      {{.no_handle = true}, "pipe connection has no Windows handle"},
      {{.impersonate_error = 5}, "impersonate pipe client: " + platform::Win32Error(5).message()},
      {{.open_token_error = 1008},
       "open pipe client token: " + platform::Win32Error(1008).message()},
      {{}, "client is not a local interactive user or privileged service"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto [client, server] = NewFakePipePair(tc.identity);
    // Called directly because a client is told just "IPC access denied"; the cause is visible only
    // in this result. The last row has no failing query at all, merely no group that admits it.
    auto r = internal::AuthorizePipeClient(*server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
  }
}

}  // namespace
}  // namespace kv::ipc

namespace kv::ipc {
namespace {

using platform::testing::FakeNamedPipes;

// The listener starts on another thread, so early dials may fail and are repeated for up to five
// seconds. Returns null after recording a failure, which doesn't stop the test; callers must check
// the pointer before using it.
std::unique_ptr<platform::PipeConnection> DialWhenListening(FakeNamedPipes& pipes) {
  std::unique_ptr<platform::PipeConnection> conn;
  kv::testing::WaitUntil(
      [&] {
        auto c = pipes.Dial(kPipeName, {});
        if (c) conn = std::move(*c);
        return conn != nullptr;
      },
      std::chrono::seconds(5));
  if (conn == nullptr) ADD_FAILURE() << "the server never listened";
  return conn;
}

// Idle clients of one user fill that user's places and queue; one more is refused
// at once, a privileged client and another user are still served, and a stop
// ends the idle connections rather than waiting for their deadline.
TEST(ServerTest, OneUsersLoadKeepsNeitherThePrivilegedNorOtherUsersOut) {
  FakeNamedPipes pipes;
  RecordingHandler handler;
  std::stop_source stop;
  ServerOptions options;
  options.pipes = &pipes;
  auto served = std::async(std::launch::async,
                           [&] { return ListenAndServe(stop.get_token(), handler, options); });

  pipes.SetClientIdentity(Interactive());
  std::vector<std::unique_ptr<platform::PipeConnection>> idle;
  // None of these clients sends anything, so those being served stay in their read and the rest
  // stay queued. Keeping them in `idle` matters: dropping one would close it and free its place.
  for (std::size_t i = 0; i < kMaxServingConnections + kMaxWaitingConnections; ++i) {
    idle.push_back(DialWhenListening(pipes));
    ASSERT_TRUE(idle.back());
  }
  auto extra = DialWhenListening(pipes);
  ASSERT_TRUE(extra);
  // The refusal arrives although this client has sent no request.
  EXPECT_EQ(ReadAll(*extra), Reply("", "IPC server busy"));

  FakePipeIdentity other_user = Interactive();
  other_user.uid = 1001;
  FakePipeIdentity system = System();
  system.uid = 0;
  for (const FakePipeIdentity& identity : {system, other_user}) {
    SCOPED_TRACE(identity.uid);
    pipes.SetClientIdentity(identity);
    auto conn = DialWhenListening(pipes);
    ASSERT_TRUE(conn);
    const std::string request = R"({"ipc_version":1,"type":"GetSettings"})";
    ASSERT_TRUE(conn->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
    // ReadAll returns once the server has closed this connection, so the two requests run one
    // after the other and the order checked at the end is fixed.
    EXPECT_EQ(ReadAll(*conn), Reply("Handled:GetSettings", ""));
  }

  stop.request_stop();
  // Twenty seconds is well under the 120 s deadline of a connection, so a server that sat out its
  // idle clients would fail here.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the stop waited for idle clients";
  EXPECT_TRUE(served.get());
  // Every idle client sees its connection end.
  for (auto& c : idle) EXPECT_EQ(ReadAll(*c).find("Handled"), std::string::npos);
  // Read after get(), when the server has returned. Exactly two calls show that no idle or refused
  // client reached the handler.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"GetSettings", "GetSettings"}));
  EXPECT_EQ(handler.uids, (std::vector<std::uint32_t>{0, 1001}));
}

}  // namespace
}  // namespace kv::ipc
