/*
 * Drives Scheduler::Handle and Close with whole requests and checks the replies, using real files
 * in a temporary directory and a fake clock. The fixture saves a settings file first; Build then
 * opens a scheduler on those paths with whatever operations the test supplies as lambdas. The
 * lambdas record their calls or probe the scheduler's mutexes, so a test sees the reply together
 * with what happened behind it. Schedulers built within one test share the directory, and tests
 * change its files between requests to see the replies follow.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/uuid.h"
#include "internal/config/file.h"
#include "internal/joblog/runlog.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_support.h"

namespace kv::scheduler {
namespace {

using ::testing::HasSubstr;

// Binary mode keeps "\n" as a single byte. The stream is a temporary, so the file is closed when
// the statement ends and the next request can read it. Empty text still creates the file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Tests by opening for reading, so a file that cannot be read counts as absent.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// GoogleTest makes a new fixture object for each test, so one test's clock and paths do not carry
// over to the next. Schedulers hold a pointer to clock_; they are locals of the test body and are
// destroyed before the fixture.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testing::PathsAt(dir_.path());
    config::Settings s = testing::ValidSettings();
    s.Schedule.ActivatedAt = "2026-01-02T03:04:05Z";
    // The settings must be on disk before Build opens the scheduler. A fatal failure here also
    // keeps the test body from running.
    ASSERT_TRUE(config::Save(paths_.Settings, s));
  }

  // Returns null after a non-fatal failure, because ASSERT macros cannot be used in a function
  // that returns a value. The clock in the options is replaced in every case, while an account
  // lookup given by the test is kept.
  std::unique_ptr<Scheduler> Build(Options options = {}) {
    options.clock = &clock_;
    if (!options.account_name) {
      options.account_name = [] { return Result<std::string>(std::string("HOST\\svc")); };
    }
    auto s = Scheduler::NewWithLog(logx::Logger(), paths_, std::move(options));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Fills in only the version and type; tests set further fields such as CurrentPassword or
  // LogName on the result.
  static ipc::Request Req(std::string type) {
    ipc::Request r;
    r.IPCVersion = 1;
    r.Type = std::move(type);
    return r;
  }

  platform::testing::TempDir dir_;
  appdata::Paths paths_;
  FakeClock clock_{Time::FromUnix(1767225600)};  // 2026-01-01T00:00:00Z
};

// Each request that another operation answers reaches exactly that operation, with
// the request and the context; without it, the reply is "not implemented".
TEST_F(DispatchTest, DelegatedTypesReachTheirOperation) {
  std::vector<std::string> calls;
  // Makes a stub that answers with its own name as the reply type. The inner lambda copies the
  // name, since it outlives this call, but shares the one calls list by reference.
  auto record = [&calls](std::string name) {
    return [&calls, name](Scheduler&, const ipc::Context& ctx, const ipc::Request& req) {
      // Joins stub name, request type and privilege, for example "save:SaveSettings:privileged",
      // so a wrong route, a changed request or a lost context each alter the entry.
      calls.push_back(name + ":" + req.Type + ":" +
                      (ipc::CanManageCommands(ctx) ? "privileged" : "plain"));
      ipc::Response r;
      r.Type = name;
      r.OK = true;
      return r;
    };
  };
  Options o;
  o.delegates.save_settings = record("save");
  o.delegates.test_connection = record("test_connection");
  o.delegates.encryption_status = record("encryption");
  o.delegates.start_view_host = record("start_view");
  o.delegates.stop_view_host = record("stop_view");
  o.delegates.test_command = record("test_command");
  // The backup start has its own signature without context or request, so its entry holds the
  // trigger and password instead.
  o.delegates.start_backup = [&calls](Scheduler&, const std::string& trigger,
                                      const std::string& password) {
    calls.push_back("start:" + trigger + ":" + password);
    ipc::Response r;
    r.Type = "BackupAccepted";
    r.OK = true;
    return r;
  };
  auto s = Build(std::move(o));
  auto bare = [&] {
    // A second scheduler over the same directory, without any operation.
    return Build();
  }();

  // One request type, the reply type its stub returns, and the single entry expected in calls.
  struct Case {
    std::string type;
    std::string reply_type;
    std::string call;
  };
  // The last row shows the translation for a backup start: StartBackupNow becomes trigger "manual"
  // plus the request's CurrentPassword, giving "start:manual:pw-1".
  const std::vector<Case> cases = {
      {"SaveSettings", "save", "save:SaveSettings:privileged"},
      {"TestConnection", "test_connection", "test_connection:TestConnection:privileged"},
      {"GetEncryptionStatus", "encryption", "encryption:GetEncryptionStatus:privileged"},
      {"StartViewHost", "start_view", "start_view:StartViewHost:privileged"},
      {"StopViewHost", "stop_view", "stop_view:StopViewHost:privileged"},
      {"TestCommand", "test_command", "test_command:TestCommand:privileged"},
      {"StartBackupNow", "BackupAccepted", "start:manual:pw-1"},
  };
  ipc::Context ctx;
  // Makes CanManageCommands true, which the six recorders write down as "privileged".
  ctx.privileged = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The list is shared by all cases, and ElementsAre below demands exactly one entry, so
    // leftovers from the previous case would fail it.
    calls.clear();
    ipc::Request req = Req(c.type);
    req.CurrentPassword = "pw-1";
    ipc::Response r = s->Handle(ctx, req);
    EXPECT_EQ(r.Type, c.reply_type);
    EXPECT_THAT(calls, ::testing::ElementsAre(c.call));

    // The same request and context go to the scheduler without operations, so the missing function
    // is the only difference behind the error.
    ipc::Response missing = bare->Handle(ctx, req);
    EXPECT_EQ(missing.Type, "Error");
    EXPECT_FALSE(missing.OK);
    EXPECT_EQ(missing.Error, kNotImplemented);
  }
}

// Matching neither folds case nor trims: "getstatus" and "GetStatus " with a trailing space are as
// unknown as "Bogus" or an empty type.
TEST_F(DispatchTest, UnknownTypesAreComparedExactly) {
  auto s = Build();
  for (const std::string type : {"", "getstatus", "GetStatus ", "Bogus"}) {
    SCOPED_TRACE(type);
    ipc::Response r = s->Handle({}, Req(type));
    EXPECT_EQ(r.Type, "Error");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "unknown request type");
  }
}

// While a command test holds the command lock, a backup start answers CommandBusy
// without reaching the start; once released, the start runs and holds the lock
// itself.
TEST_F(DispatchTest, CommandLockMakesBackupStartBusy) {
  int starts = 0;
  bool lock_held_during_start = false;
  Options o;
  o.delegates.start_backup = [&](Scheduler& sched, const std::string&, const std::string&) {
    ++starts;
    lock_held_during_start = !sched.command_mutex().try_lock();
    // A probe that succeeds has taken the lock, so it is given back at once.
    if (!lock_held_during_start) sched.command_mutex().unlock();
    ipc::Response r;
    r.Type = "BackupAccepted";
    r.OK = true;
    return r;
  };
  auto s = Build(std::move(o));
  {
    // Stands in for a running command test. The enclosing block ends the hold, which lets the
    // second start below go through.
    std::lock_guard test_running(s->command_mutex());
    ipc::Response busy = s->Handle({}, Req("StartBackupNow"));
    EXPECT_EQ(busy.Type, "CommandBusy");
    EXPECT_FALSE(busy.OK);
    EXPECT_EQ(busy.Error, "コマンドのテスト実行中です");
    // Zero starts shows that the refusal came before the operation was called, not from it.
    EXPECT_EQ(starts, 0);
  }
  EXPECT_EQ(s->Handle({}, Req("StartBackupNow")).Type, "BackupAccepted");
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(lock_held_during_start);
  // Released on the way out: a command test could take it now.
  EXPECT_TRUE(s->command_mutex().try_lock());
  // The check above took the lock, and a mutex must not be destroyed while it is locked.
  s->command_mutex().unlock();
}

TEST_F(DispatchTest, CloseStopsTheViewHostUnderTheViewLock) {
  int stops = 0;
  bool view_locked = false;
  Options o;
  o.delegates.stop_view_host_locked = [&](Scheduler& sched) {
    ++stops;
    view_locked = !sched.view_mutex().try_lock();
    if (!view_locked) sched.view_mutex().unlock();
  };
  auto s = Build(std::move(o));
  s->Close();
  // Checked while the scheduler still exists, so the count comes from Close and not from the
  // destructor.
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(view_locked);
  Build()->Close();  // without a host operation it does nothing
}

// One scheduler sees the marker appear and disappear between requests, so the pending state has to
// follow the file rather than a value read at startup.
TEST_F(DispatchTest, StatusReportsRestorePendingAndResumeClearsIt) {
  auto s = Build();
  ipc::Response st = s->Handle({}, Req("GetStatus"));
  EXPECT_EQ(st.Type, "Status");
  EXPECT_TRUE(st.OK);
  ASSERT_TRUE(st.Status.has_value());
  EXPECT_FALSE(st.Status->RestorePending);
  EXPECT_EQ(st.Status->JobPhase, "idle");

  // A known id is planted so that the one created by the resume can be told apart from it.
  WriteText(paths_.MachineID, "00000000-0000-4000-8000-000000000001\n");
  // Presence alone counts: the marker is empty and still turns RestorePending on.
  WriteText(paths_.RestorePending, "");
  st = s->Handle({}, Req("GetStatus"));
  ASSERT_TRUE(st.Status.has_value());
  EXPECT_TRUE(st.Status->RestorePending);

  ipc::Response resumed = s->Handle({}, Req("ResumeBackup"));
  EXPECT_EQ(resumed.Type, "ResumeAccepted");
  EXPECT_TRUE(resumed.OK);
  EXPECT_EQ(resumed.Message, "new machine id created");
  EXPECT_FALSE(Exists(paths_.RestorePending));
  auto id = ReadWholeFile(paths_.MachineID);
  ASSERT_TRUE(id);
  const std::string text(id->begin(), id->end());
  EXPECT_NE(text, "00000000-0000-4000-8000-000000000001\n");
  // The file holds the id and a final newline, so the last byte is cut before parsing: 37 bytes
  // become the 36 characters of a UUID.
  EXPECT_TRUE(ParseUuid(text.substr(0, text.size() - 1)));

  // The first resume removed the marker, so a repeated one is answered with an error instead of a
  // second acceptance.
  ipc::Response again = s->Handle({}, Req("ResumeBackup"));
  EXPECT_EQ(again.Type, "Error");
  EXPECT_EQ(again.Error, "restore_pending not found");
}

// The reply merges two sources: the commands come from the load_commands hook, the connection from
// the settings saved in SetUp.
TEST_F(DispatchTest, SettingsCarryTheProtectedCommands) {
  config::Command cmd;
  cmd.Condition = "failure";
  cmd.Executable = "C:\\tools\\notify.exe";
  cmd.TimeoutSeconds = 30;
  Options o;
  o.load_commands = [&](const std::string& root) -> Result<std::array<config::Command, 2>> {
    EXPECT_EQ(root, paths_.Root);
    // The array always has two slots; the unused one is a default Command.
    return std::array<config::Command, 2>{cmd, config::Command{}};
  };
  auto s = Build(std::move(o));
  ipc::Response r = s->Handle({}, Req("GetSettings"));
  EXPECT_EQ(r.Type, "Settings");
  EXPECT_TRUE(r.OK);
  ASSERT_TRUE(r.Settings.has_value());
  EXPECT_EQ(r.Settings->Commands[0], cmd);
  EXPECT_EQ(r.Settings->Connection.Path, "D:\\Backup");
}

TEST_F(DispatchTest, CommandCapabilities) {
  struct Case {
    std::string name;
    // Three states matter here: true, false and no flag at all, which is treated like false.
    std::optional<bool> privileged;
    // A failed lookup does not fail the request: the reply stays OK and shows "unknown", and the
    // right to manage commands is unaffected.
    Result<std::string> account;
    bool can_manage;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"privileged", true, std::string("NT AUTHORITY\\SYSTEM"), true, "NT AUTHORITY\\SYSTEM"},
      {"interactive user", false, std::string("HOST\\svc"), false, "HOST\\svc"},
      {"no flag", std::nullopt, std::string("HOST\\svc"), false, "HOST\\svc"},
      {"account unknown", true, Error("lookup failed"), true, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // Capturing the case by reference is enough, since cases outlives the scheduler built in each
    // pass.
    o.account_name = [&c] { return c.account; };
    auto s = Build(std::move(o));
    ipc::Context ctx;
    ctx.privileged = c.privileged;
    ipc::Response r = s->Handle(ctx, Req("GetCommandCapabilities"));
    EXPECT_EQ(r.Type, "CommandCapabilities");
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.CanManageCommands, c.can_manage);
    EXPECT_EQ(r.ExecutionAccount, c.shown);
    // The key is present also when false.
    EXPECT_TRUE(ToJson(r).contains("can_manage_commands"));
  }
}

// No job is started here, so the job manager refuses the abort and its error text must arrive
// unchanged.
TEST_F(DispatchTest, AbortWithoutJobAnswersTheManagersError) {
  auto s = Build();
  ipc::Response r = s->Handle({}, Req("AbortBackup"));
  EXPECT_EQ(r.Type, "Error");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, job::ErrNotRunning.text);
}

TEST_F(DispatchTest, DestinationAccess) {
  struct Case {
    std::string name;
    config::Connection conn;
    std::string error;
  };
  config::Connection smb;
  smb.Backend = "smb";
  smb.Path = "\\\\nas\\backup";
  smb.Domain = "WORK";
  smb.Username = "alice";
  // Set so that the settings do carry password state, which the JSON check at the end then proves
  // is left out.
  smb.PasswordConfigured = true;
  config::Connection blank;
  // Not empty, only whitespace, yet it must count as no destination.
  blank.Path = " \t ";
  const std::vector<Case> cases = {
      {"smb", smb, ""},
      {"blank", blank, "保存先が未設定です。Kelvora で保存先を設定してください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Build();
    {
      // The connection is replaced in memory under the exclusive lock. The block releases it
      // before Handle runs, since a request that takes the same mutex would otherwise block.
      std::unique_lock lock(s->settings_mutex());
      s->settings_locked().Connection = c.conn;
    }
    ipc::Response r = s->Handle({}, Req("GetDestinationAccess"));
    if (!c.error.empty()) {
      EXPECT_EQ(r.Type, "Error");
      EXPECT_EQ(r.Error, c.error);
      // An error reply has no destination to compare.
      continue;
    }
    EXPECT_EQ(r.Type, "DestinationAccess");
    ASSERT_TRUE(r.Destination.has_value());
    EXPECT_EQ(*r.Destination, (ipc::DestinationAccess{"smb", "\\\\nas\\backup", "WORK", "alice"}));
    // Searches the whole serialized reply, so a key containing "password" fails the test just as a
    // value would.
    EXPECT_THAT(ToJson(r).dump(), ::testing::Not(HasSubstr("password")));
  }
}

// An empty LogName asks for the newest log. With no logs that is an error, while listing succeeds
// with an empty list whose JSON key is left out.
TEST_F(DispatchTest, RunLogs) {
  auto s = Build();
  ipc::Response none = s->Handle({}, Req("GetRunLog"));
  EXPECT_EQ(none.Type, "Error");
  EXPECT_EQ(none.Error, "invalid log name");
  ipc::Response empty_list = s->Handle({}, Req("ListRunLogs"));
  EXPECT_EQ(empty_list.Type, "RunLogList");
  EXPECT_TRUE(empty_list.OK);
  EXPECT_TRUE(empty_list.RunLogs.empty());
  EXPECT_FALSE(ToJson(empty_list).contains("run_logs"));

  // Separate from the fixture clock, so advancing it moves only the log start times. The hour
  // between the two logs gives them a definite order.
  FakeClock log_clock(Time::FromUnix(1767225600));
  auto older = joblog::Begin(paths_.Logs, "manual", log_clock);
  ASSERT_TRUE(older);
  older->Close("completed");
  log_clock.Advance(std::chrono::hours(1));
  auto newer = joblog::Begin(paths_.Logs, "schedule", log_clock);
  ASSERT_TRUE(newer);
  newer->Close("failed");

  ipc::Response list = s->Handle({}, Req("ListRunLogs"));
  ASSERT_EQ(list.RunLogs.size(), 2u);
  // The list runs from newest to oldest, the reverse of the order of creation.
  EXPECT_EQ(list.RunLogs[0].Name, newer->Name());
  EXPECT_EQ(list.RunLogs[1].Name, older->Name());
  // Compares only the length, 19 characters, so the result does not depend on the time zone used
  // for display.
  EXPECT_EQ(list.RunLogs[1].StartedAt.size(), std::string("2026/01/01 00:00:00").size());
  EXPECT_GT(list.RunLogs[0].Size, 0);

  ipc::Response newest = s->Handle({}, Req("GetRunLog"));
  EXPECT_EQ(newest.Type, "RunLog");
  EXPECT_EQ(newest.LogName, newer->Name());
  EXPECT_THAT(newest.LogText, HasSubstr("trigger=\"schedule\""));

  ipc::Request named = Req("GetRunLog");
  // An explicit name takes precedence over the newest-log default, and the trigger text confirms
  // which file was read.
  named.LogName = older->Name();
  ipc::Response old_log = s->Handle({}, named);
  EXPECT_EQ(old_log.LogName, older->Name());
  EXPECT_THAT(old_log.LogText, HasSubstr("trigger=\"manual\""));
}

}  // namespace
}  // namespace kv::scheduler
