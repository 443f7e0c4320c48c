/*
 * Runs Call against fake named pipes, so no real service is needed. ClientTest serves EchoHandler
 * through the real ListenAndServe on a background thread, and its tests look at the returned
 * result, the optional reply and the dial options that the fake recorded. The ClientAloneTest
 * cases go without that fixture: they have no listener, one that fails to start, or a hand-written
 * server that sends replies the client must refuse.
 */
#include "internal/ipc/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/ipc/server.h"
#include "internal/ipc/wire.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/testing/fake_named_pipe.h"

namespace kv::ipc {
namespace {

using platform::testing::FakeNamedPipes;
using platform::testing::FakePipeIdentity;

// Answers so that the test can see what arrived: the current password comes back as the message.
// TestConnection gives ok false without error text, and SaveSettings gives ok true with error
// text, which shows that the text and not the flag makes a call fail.
class EchoHandler : public Handler {
 public:
  Response Handle(const Context& ctx, const Request& request) override {
    Response r;
    r.Type = request.Type == "TestConnection" ? "ConnectionTestResult" : "Echo";
    r.OK = request.Type != "TestConnection";
    r.Message = request.Type == "TestConnection" ? "認証に失敗しました" : request.CurrentPassword;
    r.CanManageCommands = CanManageCommands(ctx);
    if (request.Type == "SaveSettings") r.Error = "設定を保存できません";
    return r;
  }
};

// A served fake pipe for the length of a test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipes_.SetClientIdentity({.interactive = true});
    // The thread writes result_ when serving ends, so it may be read only after the join in
    // TearDown.
    server_ = std::jthread([this](std::stop_token stop) {
      ServerOptions options;
      options.pipes = &pipes_;
      result_ = ListenAndServe(stop, handler_, options);
    });
    // Wait until the listener exists: dials fail with "not found" until then.
    for (;;) {
      Request probe;
      probe.Type = "GetStatus";
      if (Call({}, probe, Options())) break;
      std::this_thread::yield();
    }
  }
  void TearDown() override {
    server_.request_stop();
    server_.join();
    // Being asked to stop is a normal end for the server and must not come back as an error.
    EXPECT_TRUE(result_) << result_.error().message();
  }
  CallOptions Options() {
    CallOptions o;
    o.pipes = &pipes_;
    o.clock = &clock_;
    return o;
  }

  FakeNamedPipes pipes_;
  // Passed to Call so that waits for a busy pipe pass in fake time and can be measured exactly.
  FakeClock clock_;
  EchoHandler handler_;
  Result<> result_;
  // Declared last and so destroyed first: its destructor stops and joins the thread while the
  // pipes, handler and result it uses still exist.
  std::jthread server_;
};

TEST_F(ClientTest, Outcomes) {
  struct Case {
    const char* type;
    std::string error;  // empty: success
    std::string type_seen;
    bool ok;
  } cases[] = {
      {"GetStatus", "", "Echo", true},
      {"TestConnection", "", "ConnectionTestResult", false},  // ok false, no error text
      {"SaveSettings", "設定を保存できません", "Echo", true},
      {"TestCommand", "IPC request is not authorized", "Error", false},
  };
  // TestCommand is refused by the server itself: its reply has type "Error", which EchoHandler
  // never sets. The version 1 in each reply comes from the server as well, since the handler
  // leaves that field alone.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    Request r;
    r.Type = tc.type;
    r.IPCVersion = 9;  // Call always sends 1
    Response reply;
    auto got = Call({}, r, Options(), &reply);
    EXPECT_EQ(reply.Type, tc.type_seen);
    EXPECT_EQ(reply.OK, tc.ok);
    EXPECT_EQ(reply.IPCVersion, 1);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, reply);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

TEST_F(ClientTest, PasswordOnlyToTheSystemService) {
  Request r;
  r.Type = "StartBackupNow";
  r.CurrentPassword = "secret-pw";
  auto got = Call({}, r, Options());
  ASSERT_TRUE(got);
  // The handler echoes the password, so this proves it crossed the pipe intact and was not wiped
  // before being sent.
  EXPECT_EQ(got->Message, "secret-pw");
  EXPECT_TRUE(pipes_.last_dial_options()->require_local_system_server);
  EXPECT_TRUE(pipes_.last_dial_options()->identification_level);

  // The dial itself now fails, so the password is never written. Access denied is not the busy
  // error and ends the call without a retry.
  pipes_.SetServerIsLocalSystem(false);
  got = Call({}, r, Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_ACCESS_DENIED);

  // Requests without a password still reach it.
  Request plain;
  plain.Type = "GetStatus";
  EXPECT_TRUE(Call({}, plain, Options()));
  EXPECT_FALSE(pipes_.last_dial_options()->require_local_system_server);
}

TEST_F(ClientTest, BusyPipeIsRetriedEvery10ms) {
  Request r;
  r.Type = "GetStatus";
  // The probes in SetUp have already dialed an unknown number of times, so only the difference
  // counts.
  int before = pipes_.dials();
  Time start = clock_.Now();
  // Three busy dials, each followed by a 10 ms wait, and a fourth that succeeds: 4 dials and 30
  // ms.
  pipes_.SetBusyDials(3);
  ASSERT_TRUE(Call({}, r, Options()));
  EXPECT_EQ(pipes_.dials() - before, 4);
  EXPECT_EQ(clock_.Now() - start, std::chrono::milliseconds(30));

  pipes_.SetBusyDials(1 << 30);
  CallOptions past = Options();
  // Deadlines are compared with the real steady clock, not with clock_. One set to the present has
  // passed when Open checks it, so the call ends before its first dial.
  past.deadline = std::chrono::steady_clock::now();
  auto got = Call({}, r, past);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));

  std::stop_source stopped;
  // No deadline is set here, so with the pipe still busy only the stop request can end the call.
  stopped.request_stop();
  got = Call(stopped.get_token(), r, Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  pipes_.SetBusyDials(0);
}

TEST(ClientAloneTest, StoppedServiceFailsAtOnce) {
  FakeNamedPipes pipes;
  CallOptions o;
  o.pipes = &pipes;
  Request r;
  r.Type = "GetStatus";
  Response reply;
  // Filled in beforehand to show that Call clears the caller's reply even when the pipe never
  // opened.
  reply.Type = "stale";
  auto got = Call({}, r, o, &reply);
  ASSERT_FALSE(got);
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_FILE_NOT_FOUND);
  // A pipe that is not found is not a busy one, so there is no second try.
  EXPECT_EQ(pipes.dials(), 1);
  EXPECT_EQ(reply, Response{});
}

TEST(ClientAloneTest, ListenFailureIsReturnedAtOnce) {
  FakeNamedPipes pipes;
  pipes.SetListenError(platform::ERROR_ACCESS_DENIED);
  EchoHandler handler;
  ServerOptions o;
  o.pipes = &pipes;
  auto r = ListenAndServe({}, handler, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::Win32CodeOf(r.error()), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(pipes.last_security_descriptor(),
            "D:P(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)");
}

// A hand-written server: the client's checks of what comes back.
TEST(ClientAloneTest, RepliesTheClientRefuses) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    // What the caller must find in `reply` after the failure: all fields for a bad version, those
    // decoded before the bad one for a wrong type, and none when the JSON is cut off.
    Response partial;
  } cases[] = {
      {"version 2",
       R"({"ipc_version":2,"type":"Status","ok":true})"
       "\n",
       "IPC version mismatch",
       [] {
         Response r;
         r.IPCVersion = 2;
         r.Type = "Status";
         r.OK = true;
         return r;
       }()},
      {"no version",
       R"({"type":"Status","ok":true})"
       "\n",
       "IPC version mismatch",
       [] {
         Response r;
         r.Type = "Status";
         r.OK = true;
         return r;
       }()},
      {"cut off", R"({"ipc_version":1,"type":"Sta)", "unexpected EOF", Response{}},
      {"wrong type decodes so far", R"({"ipc_version":1,"ok":"yes"})", "ok: ",
       [] {
         Response r;
         r.IPCVersion = 1;
         return r;
       }()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeNamedPipes pipes;
    // Listening starts before the thread does, so the client's dial finds the pipe and needs no
    // probing as in SetUp.
    auto listener = pipes.Listen(kPipeName, kPipeSecurityDescriptor);
    ASSERT_TRUE(listener);
    std::string request_seen;
    std::thread server([&] {
      auto conn = (*listener)->Accept({});
      ASSERT_TRUE(conn);
      auto req = internal::ReadJsonValue(**conn);
      ASSERT_TRUE(req);
      request_seen = *req;
      ASSERT_TRUE((*conn)->Write(
          std::span(reinterpret_cast<const std::uint8_t*>(tc.reply.data()), tc.reply.size())));
      (*conn)->Close();
    });
    CallOptions o;
    o.pipes = &pipes;
    Request r;
    r.Type = "GetStatus";
    Response reply;
    auto got = Call({}, r, o, &reply);
    // The thread writes request_seen, so it must have ended before the text is compared.
    server.join();
    // Exact text: unset fields, the passwords among them, are left out of the request altogether.
    EXPECT_EQ(request_seen, R"({"ipc_version":1,"type":"GetStatus"})");
    ASSERT_FALSE(got);
    // Matches the start of the message only, so "ok: " checks which field is named and leaves the
    // decoder's wording free.
    EXPECT_EQ(got.error().message().rfind(tc.error, 0), 0u) << got.error().message();
    EXPECT_EQ(reply, tc.partial);
  }
}

}  // namespace
}  // namespace kv::ipc
