/*
 * Drives ConnectSMB, ProbeSMB, VerifySMB and RetrySMBOperation against the fakes in TestEnv and
 * checks what each run left behind. A test scripts the result codes of the connection calls, makes
 * the call, then reads back the recorded adds, cancels and sleeps. The share \\nas\b is mapped to
 * a local directory, so a successful connection leads to real files. Waiting goes through the fake
 * clock, which records each pause and moves its own time forward, so retry windows of a minute are
 * compared exactly. Scripts must be set before the call they are meant to steer.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/transport/testing_env.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using Add = platform::testing::FakeNetConnections::AddCall;

// These texts are compared whole, so a change of wording in the formatted errors has to be
// repeated here.
constexpr char kLogon[] = "認証に失敗しました。ユーザー名とパスワードを確認してください";
constexpr char kTransient[] = "ネットワークに一時接続できません。再接続してください";
constexpr char kConflict[] =
    "同じサーバーへ別の資格情報で接続済みです。エクスプローラー等の接続を切るか、同じユーザーで開い"
    "てください";

// Gives each test its own environment and a share holding one folder, pc1, and one plain file,
// which serve the success case and the "not a directory" case.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share = t.dir.Join("share");
    ASSERT_TRUE(MakeDirs(share + "/pc1", 0700));
    // The temporary returned by OpenFile lives until the end of the full expression, so the
    // descriptor stays open while WriteAll uses it.
    ASSERT_TRUE(
        WriteAll(OpenFile(share + "/file", O_WRONLY | O_CREAT, 0600)->get(), AsBytes("x"), "file"));
    t.connections.MapShare("\\\\nas\\b", share);
  }
  // Removes the mapping by share name, which also covers the table test, where local environments
  // map the same name again.
  void TearDown() override { platform::UnregisterShare("\\\\nas\\b"); }

  std::vector<std::string> Users() const {
    std::vector<std::string> out;
    for (const Add& a : t.connections.adds()) out.push_back(a.user_name.value_or("<null>"));
    return out;
  }

  testing::TestEnv t;
  std::string share;
};

// Checks which user name forms are tried and in what order. With a domain the form is CORP\alice;
// without one, plain alice comes first and nas\alice, built from the server name, second. Codes 67
// and 1312 move on to the next form, 1326 stops, and 1219 moves on only under Windows PE.
TEST_F(ConnectTest, UserFormsAndWhatIsPassed) {
  struct Case {
    const char* name;
    std::string domain, user, password;
    // Result codes handed out one per connection call, in order.
    std::vector<std::uint32_t> script;
    bool winpe = false;
    std::vector<std::string> users;  // user name of each call, "<null>" for none
    // No value means that no password is passed at all, which differs from passing an empty one;
    // the last case, with a user and an empty password, expects "".
    std::optional<std::string> password_passed;
    std::optional<std::uint32_t> code;  // the failure's code; nothing for success
  };
  const std::vector<Case> cases = {
      {"domain user", "CORP", "alice", "pw", {0}, false, {"CORP\\alice"}, "pw", {}},
      {"local account after a bad share name",
       "",
       "alice",
       "pw",
       {67, 0},
       false,
       {"alice", "nas\\alice"},
       "pw",
       {}},
      {"67 then 1326 gives the logon failure",
       "",
       "alice",
       "pw",
       {67, 1326},
       false,
       {"alice", "nas\\alice"},
       "pw",
       1326u},
      {"1326 stops at the first form", "", "alice", "pw", {1326}, false, {"alice"}, "pw", 1326u},
      {"1312 tries the next form",
       "",
       "alice",
       "pw",
       {1312, 0},
       false,
       {"alice", "nas\\alice"},
       "pw",
       {}},
      {"1219 outside Windows PE stops", "", "alice", "pw", {1219}, false, {"alice"}, "pw", 1219u},
      {"1219 under Windows PE tries the next form",
       "",
       "alice",
       "pw",
       {1219, 0},
       true,
       {"alice", "nas\\alice"},
       "pw",
       {}},
      {"principal name only, retried after 67",
       "",
       "alice@corp.example",
       "pw",
       {67, 0},
       false,
       {"alice@corp.example", "alice@corp.example"},
       "pw",
       {}},
      {"no user no password", "", "", "", {0}, false, {"<null>"}, std::nullopt, {}},
      {"no user but a password", "", "", "pw", {0}, false, {"<null>"}, "pw", {}},
      {"empty password is passed empty", "CORP", "alice", "", {0}, false, {"CORP\\alice"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case keeps the recorded calls and the rest of a script from leaking
    // into the next case.
    testing::TestEnv local;
    local.connections.MapShare("\\\\nas\\b", share);
    // Once the script is used up, further calls get the second argument. With {67, 1326} a third
    // attempt would again return 1326, so the code alone would not reveal it; the comparison of
    // users does.
    local.connections.Script(c.script, c.code.value_or(0));
    if (c.winpe) {
      local.WinPE();
      // The Windows PE path checks for a network address before connecting, so the case has to
      // supply one.
      local.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
    }
    auto r = ConnectSMB("\\\\nas\\b\\pc1", c.domain, c.user, c.password, local.env);
    std::vector<std::string> users;
    for (const Add& a : local.connections.adds()) {
      users.push_back(a.user_name.value_or("<null>"));
      // Both sides are optionals, so a missing password and an empty one do not compare equal.
      EXPECT_EQ(a.password, c.password_passed);
      // The connection is made to the share, not to the pc1 folder below it.
      EXPECT_EQ(a.remote_name, "\\\\nas\\b");
      EXPECT_EQ(a.type, platform::RESOURCETYPE_DISK);
      EXPECT_EQ(a.flags, platform::CONNECT_TEMPORARY);
    }
    EXPECT_EQ(users, c.users);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(smbNetCode(r.error()), c.code);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // The result keeps the UNC spelling in path, while native_path is where the mapping really
      // leads.
      EXPECT_EQ(r->path, "\\\\nas\\b\\pc1");
      EXPECT_EQ(r->native_path, share + "/pc1");
    }
  }
}

// Bad arguments have to be rejected before the first connection call and without a retry pause,
// since trying again cannot mend them.
TEST_F(ConnectTest, FailuresBeforeAnyCall) {
  struct Case {
    std::string path, domain, user, password, error;
  };
  // The strings with an embedded null are built with an explicit length, because construction from
  // a plain literal would stop at the null and hide the case. A user name of blanks counts as no
  // user name.
  const std::vector<Case> cases = {
      {"C:\\backup", "", "alice", "pw", "SMB destination must be a UNC path"},
      {"\\\\nas", "", "alice", "pw", "invalid UNC path"},
      {"\\\\nas\\b\\pc1", "CORP", "", "pw", "SMB username is required when a domain is specified"},
      {"\\\\nas\\b\\pc1", "CORP", "  ", "pw",
       "SMB username is required when a domain is specified"},
      {"\\\\nas\\b\\pc1", "", std::string("al\0ice", 6), "pw", "invalid SMB username"},
      {"\\\\nas\\b\\pc1", "", "alice", std::string("p\0w", 3), "invalid SMB password"},
      {std::string("\\\\nas\\b\0x\\pc1", 11), "", "alice", "pw", "invalid SMB share name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::TestEnv local;
    auto r = ConnectSMB(c.path, c.domain, c.user, c.password, local.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(local.connections.adds().empty());
    EXPECT_TRUE(local.clock.sleeps.empty());
  }
}

TEST_F(ConnectTest, TransientFailuresRetryEveryThreeSecondsForAMinute) {
  // With an empty script, each call gets the fallback code, so the failure never clears.
  t.connections.Script({}, platform::ERROR_BAD_NETPATH);
  Time start = t.clock.Now();
  auto r = ConnectSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(smbNetCode(r.error()), 53u);
  // Sixty seconds at three seconds a pause make 20 sleeps, and the first attempt comes before any
  // of them, hence 21 calls.
  EXPECT_EQ(t.connections.adds().size(), 21u);
  EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::nanoseconds>(20, 3s));
  EXPECT_EQ(t.clock.Now() - start, 60s);
  EXPECT_EQ(FormatSMBError(r.error()).message(), kTransient);
}

// A caller's deadline cuts the retry window short: the last attempt comes no later
// than the deadline.
TEST_F(ConnectTest, DeadlineEndsTheRetriesEarly) {
  t.connections.Script({}, platform::ERROR_BAD_NETPATH);
  const Time start = t.clock.Now();
  // The copied Env still works with the clock and connections of t, so the results can be read
  // from t while only the copy carries a deadline.
  Env env = t.env;
  env.deadline = start + 10s;
  auto r = ConnectSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", env);
  ASSERT_FALSE(r);
  // After three full pauses 9 of the 10 seconds are gone, so the fourth is cut to the 1 second
  // left.
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::nanoseconds>{3s, 3s, 3s, 1s}));
  EXPECT_EQ(t.clock.Now() - start, 10s);
}

// One scripted failure followed by success gives two calls with a single pause between them.
TEST_F(ConnectTest, TransientFailureThenSuccess) {
  t.connections.Script({platform::ERROR_NETNAME_DELETED}, 0);
  auto r = ConnectSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.connections.adds().size(), 2u);
  EXPECT_EQ(t.clock.sleeps, std::vector<std::chrono::nanoseconds>{3s});
}

// Here the connection itself succeeds and the check of the folder fails. Such an error keeps its
// not-found kind and passes through FormatSMBError unchanged.
TEST_F(ConnectTest, DestinationFolderMustExistAndBeAFolder) {
  auto missing = ConnectSMB("\\\\nas\\b\\missing", "CORP", "alice", "pw", t.env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("stat \\\\nas\\b\\missing: "))
      << missing.error().message();
  EXPECT_EQ(t.connections.adds().size(), 1u);  // not transient, not retried
  EXPECT_EQ(FormatSMBError(missing.error()).message(), missing.error().message());

  auto file = ConnectSMB("\\\\nas\\b\\file", "CORP", "alice", "pw", t.env);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "SMB destination is not a directory: \\\\nas\\b\\file");
}

// Outside Windows PE existing connections belong to the user's session as well, so neither
// connecting nor cleanup may cancel any, and the network check with its pause is skipped.
TEST_F(ConnectTest, OutsideWindowsPENothingIsCancelled) {
  auto r = ConnectSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env);
  ASSERT_TRUE(r);
  r->cleanup();
  EXPECT_TRUE(t.connections.cancels().empty());
  EXPECT_TRUE(t.clock.sleeps.empty());
  EXPECT_EQ(t.network.interface_listings(), 0);
}

TEST_F(ConnectTest, WindowsPECancelsBeforeAndInCleanupOnce) {
  t.WinPE();
  t.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
  // The first ConnectSMB consumes the logon failure and the second gets the fallback 0, so one log
  // holds a failed and a successful round.
  t.connections.Script({platform::ERROR_LOGON_FAILURE}, 0);
  auto failed = ConnectSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env);
  ASSERT_FALSE(failed);
  auto r = ConnectSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env);
  ASSERT_TRUE(r) << r.error().message();
  // Copies of a cleanup share its "already done" state: the three calls below add only one set of
  // cancels to the log.
  Cleanup copy = r->cleanup;
  r->cleanup();
  copy();
  r->cleanup();
  // The order matters to the comparison: the share first, then IPC$, then the server itself.
  const std::vector<std::string> cancel_all = {"cancel \\\\nas\\b", "cancel \\\\nas\\IPC$",
                                               "cancel \\\\nas"};
  std::vector<std::string> want;
  // Both rounds look alike, with 3 cancels, 1 add and 3 cancels. In the first the closing cancels
  // come from the failed attempt, in the second from the cleanup.
  for (int round = 0; round < 2; ++round) {
    want.insert(want.end(), cancel_all.begin(), cancel_all.end());
    want.push_back("add \\\\nas\\b");
    want.insert(want.end(), cancel_all.begin(), cancel_all.end());
  }
  EXPECT_EQ(t.connections.log(), want);
  for (const auto& c : t.connections.cancels()) {
    EXPECT_EQ(c.flags, 0u);
    EXPECT_TRUE(c.force);
  }
  // The network check found an address and the server answered on port 445; the
  // pause before connecting follows.
  EXPECT_EQ(t.network.tcp_calls().size(), 2u);
  EXPECT_EQ(t.network.tcp_calls()[0].host, "nas");
  EXPECT_EQ(t.network.tcp_calls()[0].port, 445);
  // One pause of 400 ms for each of the two ConnectSMB calls.
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::nanoseconds>{400ms, 400ms}));
}

TEST_F(ConnectTest, ProbeSMBWritesThroughTheShareAndFormatsFailures) {
  // The mixed and trailing slashes show that the path is normalized before the share is split off.
  ASSERT_TRUE(ProbeSMB("\\\\nas\\b/pc1/", "CORP", "alice", "pw", t.env));
  auto names = ListFileNames(share + "/pc1/.tmp");
  ASSERT_TRUE(names);
  // The probe leaves exactly one file in .tmp below the destination.
  EXPECT_EQ(names->size(), 1u);

  // The script decides the outcome, not the password "bad"; each Script call here sets up the
  // single connection that follows.
  t.connections.Script({platform::ERROR_LOGON_FAILURE}, 0);
  auto logon = VerifySMB("\\\\nas\\b\\pc1", "CORP", "alice", "bad", t.env);
  ASSERT_FALSE(logon);
  EXPECT_EQ(logon.error().message(), kLogon);

  t.connections.Script({platform::ERROR_SESSION_CREDENTIAL_CONFLICT}, 0);
  auto conflict = ProbeSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), kConflict);
}

TEST_F(ConnectTest, ProbeSMBCancelsAfterTheProbeUnderWindowsPE) {
  t.WinPE();
  t.network.AddInterface("eth0", std::vector<Bytes>{{10, 0, 0, 5}});
  ASSERT_TRUE(ProbeSMB("\\\\nas\\b\\pc1", "CORP", "alice", "pw", t.env));
  auto log = t.connections.log();
  // Three cancels before the add, the add, and three after the probe. ProbeSMB returns no cleanup
  // to its caller, so it has to run the closing ones itself.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log.back(), "cancel \\\\nas");
}

// RetrySMBOperation needs no share, so this fixture holds just the environment.
class RetryOperationTest : public ::testing::Test {
 protected:
  testing::TestEnv t;
};

// The pause grows by a second per failure. Calls 1 to 3 fail and call 4 succeeds, which leaves
// three pauses.
TEST_F(RetryOperationTest, WaitsOneTwoThreeSecondsThenSucceeds) {
  int calls = 0;
  auto r = RetrySMBOperation(
      {},
      [&]() -> Result<> {
        if (++calls <= 3) return platform::Win32Error(platform::ERROR_NETNAME_DELETED, "read x");
        return {};
      },
      t.env);
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s}));
}

TEST_F(RetryOperationTest, GivesUpSixtySecondsAfterTheFirstFailure) {
  int calls = 0;
  auto r = RetrySMBOperation(
      {},
      [&]() -> Result<> {
        ++calls;
        return platform::Win32Error(platform::ERROR_BAD_NETPATH, "read x");
      },
      t.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read x: ネットワーク パスが見つかりません。");
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 3s, 4s, 5s};
  // The pause stops growing at 5 seconds: 1+2+3+4+5 is 15 seconds, and nine more of 5 add 45,
  // which makes 60. Those 14 pauses lie between 15 calls.
  want.insert(want.end(), 9, 5s);
  EXPECT_EQ(t.clock.sleeps, want);
  EXPECT_EQ(calls, 15);
}

// Access denied is not a transient code, so the operation runs once and its error comes back
// without a pause.
TEST_F(RetryOperationTest, OtherFailuresReturnAtOnce) {
  int calls = 0;
  auto r = RetrySMBOperation(
      {},
      [&]() -> Result<> {
        ++calls;
        return platform::Win32Error(platform::ERROR_ACCESS_DENIED, "read x");
      },
      t.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(t.clock.sleeps.empty());
}

TEST_F(RetryOperationTest, StopDuringAWaitReturnsTheCancellation) {
  std::stop_source stop;
  int calls = 0;
  auto r = RetrySMBOperation(
      stop.get_token(),
      [&]() -> Result<> {
        // The stop is requested inside the second call, which still returns a transient error. The
        // following wait is entered and recorded, then ends with the cancellation, so there is no
        // third call and the caller sees ErrCancelled instead of the network error.
        if (++calls == 2) stop.request_stop();
        return platform::Win32Error(platform::ERROR_BAD_NETPATH, "read x");
      },
      t.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(t.clock.sleeps.size(), 2u);
}

}  // namespace
}  // namespace kv::transport
