/*
 * Runs whole jobs through a real Manager and the runner from MakeRunner, with each outside step
 * replaced by a fake. Script is the state they share: a test sets what the fakes answer, the fakes
 * append what they were asked, and the test compares those lists with the status and the run log.
 * PipelineTest owns the Script, the clock, a temporary folder and the Manager, and its RunJob
 * returns once a job has ended completely. The table test builds a new fixture for each case.
 */
#include "internal/job/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/repository/cancel.h"
#include "internal/transport/transport.h"

namespace kv::job {
namespace {

// What the fakes are told to do and what they saw.
struct Script {
  std::vector<std::string> readable;  // generation IDs, newest first
  int unreadable = 0;
  // Used up from the front; once the list is empty, further calls succeed.
  std::vector<Result<>> backups;  // the engine's answers, one per call
  // The abort comes in the middle of the transfer, and the fake engine stops when Progress answers
  // false.
  bool abort_in_backup = false;
  std::vector<std::string> verify_errors;
  // The abort comes after the last progress report, so the backup itself succeeds and the abort is
  // still pending when verification starts.
  bool abort_after_backup = false;
  Result<> connect_error = {};
  // Compared for equality with the running count, so just that one connect fails: with 2, the
  // first connect works and the reconnect does not.
  int connect_fails_from = 0;  // the first connect (1-based) that fails; 0: none
  int connects = 0;
  // Written as the pipeline passes it to CreateShadow, for example "D:\".
  std::string failing_shadow;  // a volume whose shadow copy cannot be made

  std::vector<std::string> calls;  // in order
  // Kept apart from calls, so that a test can compare the folders alone, in order.
  std::vector<std::string> roots;  // the engine's, the lease's and the verification's roots
  std::vector<std::string> items;  // every current_file the status showed, via progress
};

// The Manager gets a lambda that looks up runner_ only when a job starts, so RunJob can install a
// new runner for each job. All jobs of one test share the Manager, the settings and the Script,
// and whatever one run changes there is seen by the next unless the test resets it.
class PipelineTest : public ::testing::Test {
 public:
  PipelineTest()
      : manager_(
            logx::Logger(), "info",
            [this](Manager& m, RunArgs args) { runner_(m, std::move(args)); }, clock_) {
    manager_.SetLogsDir(dir_.Join("logs"));
    // The failure marker lands in this test's own folder, so the first scheduled failure of a
    // fixture finds no marker and may run its commands.
    manager_.SetNotifyRoot(dir_.Join("notify"));
    manager_.SetOnActivity([this] { activity_++; });
    settings_.Connection.Path = "D:\\Backup";
    // A lower-case drive and a duplicate, which must end as two volumes, C: and D:.
    settings_.SourcePaths = std::vector<std::string>{"C:\\", "d:\\", "C:\\"};
  }

  // The fakes hold a reference to script_ itself, so assigning a new Script between two runs
  // resets what they answer and record.
  PipelineDeps Fakes() {
    PipelineDeps d;
    Script& s = script_;
    d.EnableBackupPrivilege = [&s] {
      s.calls.push_back("privilege");
      return Result<>();
    };
    d.ValidateVolumeRoot = [](const std::string&) { return Result<>(); };
    d.CreateShadow = [&s](const std::string& volume) -> Result<ShadowCopy> {
      s.calls.push_back("shadow " + volume);
      if (volume == s.failing_shadow) return Error("shadow refused");
      // Has no trailing backslash, as the pipeline adds it: "C:\" gives the device "\\?\dev-C" and
      // the read root "\\?\dev-C\".
      return ShadowCopy{"\\\\?\\dev-" + volume.substr(0, 1), "in-place", [&s, volume] {
                          s.calls.push_back("delete " + volume);
                          return Result<>();
                        }};
    };
    d.ConnectSMB = [&s](const SMBAuth& a) -> Result<SMBConnected> {
      s.calls.push_back("connect " + a.Username);
      // Returns before the count goes up, so with connect_error set each connect fails and
      // connects stays 0.
      KV_TRY(s.connect_error);
      if (++s.connects == s.connect_fails_from) return Error("host down");
      // The connect number is part of the folder, so a step that still used the old folder after a
      // reconnect would show /mnt/c1 instead of /mnt/c2.
      return SMBConnected{"/mnt/c" + std::to_string(s.connects) + "/share",
                          [&s] { s.calls.push_back("disconnect"); }};
    };
    d.NativePath = [](std::string_view p) -> Result<std::string> {
      // Maps "D:\Backup" to "/drive-d/Backup". Other drives fail, which gives the tests a
      // destination without a native folder.
      if (p.starts_with("D:\\")) return "/drive-d/" + std::string(p.substr(3));
      return Error("path not found");
    };
    d.Probe = [&s](const std::string& p) {
      s.calls.push_back("probe " + p);
      return Result<>();
    };
    d.ReadableGenerations =
        [&s](const repository::Reader& r,
             const std::string&) -> Result<std::pair<std::vector<std::string>, int>> {
      s.roots.push_back("list " + r.Root);
      return std::pair{s.readable, s.unreadable};
    };
    d.BackupSources = [this, &s](const repository::Writer& w,
                                 std::vector<repository::MappedSource>& sources,
                                 const std::string& kind, const std::string& parent) {
      s.roots.push_back("backup " + w.Root);
      // An empty parent leaves two spaces in the line, as in "backup base  C:\=...", and the
      // expected texts rely on that.
      std::string line = "backup " + kind + " " + parent;
      for (const auto& m : sources) line += " " + m.LogicalRoot + "=" + m.ReadRoot;
      s.calls.push_back(line);
      // Read before the first progress report, so it shows the text that the steps before the
      // transfer left behind.
      s.items.push_back(manager_.Status(false).CurrentFile);
      repository::BackupResult r;
      if (s.abort_in_backup) {
        EXPECT_TRUE(manager_.Abort());
        // After the abort the Manager answers false through the pipeline's Progress callback. The
        // result then has no generation ID, which is why the commands line of a cancelled run has
        // two spaces after "cancelled".
        if (!w.Progress({"backing_up", "reading", "C:", 0, 1, 0, 10})) {
          r.Status = Error(repository::contextCancelled);
          return r;
        }
      }
      w.Progress({"backing_up", "reading", "C:", 1, 1, 10, 10});
      if (s.abort_after_backup) {
        EXPECT_TRUE(manager_.Abort());
      }
      r.Status = s.backups.empty() ? Result<>() : s.backups.front();
      if (!s.backups.empty()) s.backups.erase(s.backups.begin());
      // Only a successful backup names a generation; a failed one leaves the ID empty.
      if (r.Status) r.Manifest.GenerationID = "gen-new";
      return r;
    };
    d.AcquireLease = [&s](const std::string& root) -> Result<std::function<void()>> {
      s.roots.push_back("lease " + root);
      s.calls.push_back("lease");
      return std::function<void()>([&s] { s.calls.push_back("release"); });
    };
    d.Verify = [this, &s](std::stop_token stop, const repository::Reader& reader,
                          const std::string&, const std::string& gen, const std::string& mode,
                          const retention::VerifyProgress& progress) {
      s.roots.push_back("verify " + reader.Root);
      // Marks a token that was stopped before verification began, which shows that a pending abort
      // was noticed at the start.
      s.calls.push_back("verify " + gen + " " + mode + (stop.stop_requested() ? " stopped" : ""));
      s.items.push_back(manager_.Status(false).CurrentFile);
      // Calls back into the pipeline, which reports progress or, after an abort, requests the
      // stop.
      progress(1, 2, 3, 4);
      retention::VerifyResult r;
      r.Errors = s.verify_errors;
      return r;
    };
    d.RunCommands = [this, &s](const joblog::Writer&, const std::function<void()>& hook,
                               const std::array<config::Command, 2>&, const commandrun::Env& env) {
      // The error comes last, so a line for a successful job ends with a space.
      s.calls.push_back("commands " + env.Result + " " + env.GenerationID + " " +
                        env.VerificationStatus + " " + env.Error);
      hook();
      // Records the phase, not the current file, once the hook has changed it.
      s.items.push_back(manager_.Status(false).JobPhase);
      return std::string("コマンド1: 成功（終了コード0）");
    };
    d.HostName = [] { return std::string("pc1"); };
    d.clock = &clock_;
    return d;
  }

  // Runs one job to its end.
  ipc::Status RunJob(const std::string& trigger, bool smb) {
    RunFunc run = MakeRunner(Fakes());
    std::promise<void> done;
    runner_ = [&](Manager& m, RunArgs args) {
      run(m, std::move(args));
      done.set_value();
    };
    settings_.VerifyAfterBackup = verify_;
    SMBAuth auth{"\\\\nas\\share", "", "user1", "pw"};
    if (smb) settings_.Connection.Path = auth.Path;
    const std::uint8_t key[32] = {};
    EXPECT_TRUE(manager_.Start("machine", smb ? &auth : nullptr, trigger, key, settings_, key));
    done.get_future().wait();
    return manager_.Status(false);
  }

  // Reads the first log in the list, which is the only one where a test runs a single job. It
  // gives an empty string when there is no log, so the caller's search fails instead of crashing.
  std::string RunLog() {
    auto list = joblog::List(dir_.Join("logs"));
    if (!list || list->empty()) return "";
    auto text = joblog::Read(dir_.Join("logs"), list->front().Name);
    return text ? *text : "";
  }

  kv::testing::TempDir dir_;
  FakeClock clock_{Time::FromUnix(1800000000)};
  Script script_;
  config::Settings settings_;
  bool verify_ = false;
  // Atomic, because the Manager may report activity from a thread other than the test's.
  std::atomic<int> activity_{0};
  RunFunc runner_;  // what the manager's jobs run
  // Declared last, so it is destroyed first, while the runner, the script and the clock that its
  // jobs use still exist.
  Manager manager_;
};

// A raw connection error that transport::IsLogonError must recognise, as the reconnect depends on
// it.
const Error kLogonFailure("connect: code=1326 logon failure");

std::string Calls(const Script& s) {
  std::string out;
  for (const auto& c : s.calls) out += c + "\n";
  return out;
}

TEST_F(PipelineTest, LocalBaseRunOneShadowPerVolume) {
  const ipc::Status s = RunJob("manual", false);
  EXPECT_EQ(s.JobPhase, "idle");
  EXPECT_EQ(s.LastResult, "バックアップが完了しました");
  // Compares the complete list, so an extra connect, lease or commands call would fail the test
  // too. The copies are deleted in the order of the map's keys, C: before D:.
  EXPECT_EQ(Calls(script_),
            "privilege\nshadow C:\\\nshadow D:\\\n"
            "backup base  C:\\=\\\\?\\dev-C\\ D:\\=\\\\?\\dev-D\\\n"
            "delete C:\\\ndelete D:\\\n");
  EXPECT_EQ(activity_, 1);  // last_backup_at
  EXPECT_EQ(s.CommandResult, "");
  const std::string log = RunLog();
  EXPECT_NE(log.find("msg=\"VSS snapshots ready\" volumes=\"2\""), std::string::npos) << log;
  // Each snapshot's line says how it was made.
  EXPECT_NE(log.find(R"(msg="VSS snapshot created" volume="C:" device="\\\\?\\dev-C" )"
                     R"(method="in-place")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"backup kind selected\" kind=\"base\" parent=\"\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("result=\"completed\""), std::string::npos) << log;
  EXPECT_EQ(s.CurrentLogName.rfind("backup-", 0), 0u);
}

TEST_F(PipelineTest, ItemBeforeTheTransferAndSkippedGenerations) {
  script_.readable = {"g2"};
  script_.unreadable = 2;
  RunJob("manual", false);
  ASSERT_FALSE(script_.items.empty());
  // A local destination leaves Connect before the reconnect text is set, so the snapshot text is
  // still showing.
  EXPECT_EQ(script_.items.front(), "VSS Snapshot を作成しています");  // never the reconnect text
  const std::string log = RunLog();
  EXPECT_NE(log.find("msg=\"unreadable generations were skipped while selecting the parent\" "
                     "skipped=\"2\""),
            std::string::npos)
      << log;
  // The skipped generations do not stop the run from building on the newest readable one.
  EXPECT_NE(log.find("kind=\"incremental\" parent=\"g2\""), std::string::npos) << log;
}

// The destination is a Windows path; every step reaches it through one native
// folder: the drive's for a local one, the connection's for a share (the new
// one after a reconnect). A path without a native folder fails the job.
TEST_F(PipelineTest, EveryStepUsesTheMappedDestination) {
  verify_ = true;
  RunJob("manual", false);
  // The order also shows that the lease is taken only after the transfer.
  EXPECT_EQ(script_.roots,
            (std::vector<std::string>{"list /drive-d/Backup", "backup /drive-d/Backup",
                                      "lease /drive-d/Backup", "verify /drive-d/Backup"}));

  // Resets the connect count too, so the next folder is /mnt/c1 again. verify_ stays true for this
  // run.
  script_ = {};
  script_.backups = {Result<>(kLogonFailure), Result<>()};
  RunJob("manual", true);
  // The reconnect repeats the listing as well as the backup, both in the new folder. Lease and
  // verification then use that folder.
  EXPECT_EQ(script_.roots,
            (std::vector<std::string>{"list /mnt/c1/share", "backup /mnt/c1/share",
                                      "list /mnt/c2/share", "backup /mnt/c2/share",
                                      "lease /mnt/c2/share", "verify /mnt/c2/share"}));

  script_ = {};
  // Replaces the share path that the run before left in the settings.
  settings_.Connection.Path = "Q:\\Backup";
  const ipc::Status s = RunJob("manual", false);
  EXPECT_EQ(s.JobPhase, "failed");
  EXPECT_EQ(s.LastError, "destination Q:\\Backup: path not found");
  // The path is mapped before the listing, so a failure there means that the engine is never
  // reached.
  EXPECT_TRUE(script_.roots.empty());
}

TEST_F(PipelineTest, SMBConnectShowsTheReconnectItem) {
  RunJob("manual", true);
  ASSERT_FALSE(script_.items.empty());
  EXPECT_EQ(script_.items.front(), "保存先へ再接続しています");
}

// One row of the table: what the fixture is told, then what the job must show. A field left out
// keeps its default, so a plain row is a manual job to a local folder without verification,
// expecting no commands and no recorded activity.
struct Case {
  std::string name;
  std::string trigger = "manual";
  bool smb = false;
  bool verify = false;
  std::vector<std::string> readable;
  std::vector<Result<>> backups;
  bool abort_in_backup = false;
  bool abort_after_backup = false;
  std::vector<std::string> verify_errors;
  std::string failing_shadow;
  Result<> connect_error = {};
  int connect_fails_from = 0;
  // Expected.
  std::string phase;
  std::string last_result;
  std::string last_error;
  // Empty where no verification is expected to start.
  std::string verification;
  std::vector<std::string> calls;  // each must appear, in this order
  std::string commands;            // the commands line, or "" for none
  int activity = 0;
  std::string log_result;
};

// Looks for want as a subsequence of all, so other calls may lie between the matches. Each match
// is used up: two "connect user1" entries need two recorded connects.
bool InOrder(const std::vector<std::string>& all, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < all.size() && all[at] != w) ++at;
    if (at == all.size()) return false;
    ++at;
  }
  return true;
}

// Serves as the raw engine error, while the expected text is built from it with FormatSMBError.
const Error kLogon("connect: code=1326 logon failure");

TEST(PipelineTableTest, Runs) {
  const std::string logon_text = transport::FormatSMBError(kLogon).message();
  // An engine failure that is no SMB failure keeps its whole text and its cause.
  const std::string long_failure =
      "write catalog: " + std::string(130, 'x') + ": ディスクの空き領域が不足しています";
  // The two errors from the fake, joined with "; " after the pipeline's own prefix.
  const std::string verify_failed =
      "バックアップの保存は完了しましたが、整合性検証に失敗しました: object a bad; object b bad";
  const std::vector<Case> cases = {
      {.name = "incremental on the newest readable generation",
       .readable = {"g3", "g2", "g1"},
       .phase = "idle",
       .last_result = "バックアップが完了しました",
       .calls = {"backup incremental g3 C:\\=\\\\?\\dev-C\\"},
       .activity = 1,
       .log_result = "completed"},
      {.name = "logon failure reconnects once and succeeds",
       .smb = true,
       .backups = {Result<>(kLogon), Result<>()},
       .phase = "idle",
       .last_result = "バックアップが完了しました",
       .calls = {"connect user1", "probe \\\\nas\\share", "backup base  C:\\=\\\\?\\dev-C\\",
                 "disconnect", "connect user1", "probe \\\\nas\\share",
                 "backup base  C:\\=\\\\?\\dev-C\\", "delete C:\\", "disconnect"},
       .activity = 1,
       .log_result = "completed"},
      {.name = "second logon failure fails with the user text",
       .smb = true,
       .backups = {Result<>(kLogon), Result<>(kLogon), Result<>()},
       .phase = "failed",
       .last_error = logon_text,
       .calls = {"connect user1", "disconnect", "connect user1", "delete C:\\", "disconnect"},
       .activity = 0,
       .log_result = "failed"},
      {.name = "reconnect failure ends the job with its error",
       .smb = true,
       .backups = {Result<>(kLogon), Result<>()},
       .connect_fails_from = 2,
       .phase = "failed",
       .last_error = "host down",
       .calls = {"connect user1", "backup base  C:\\=\\\\?\\dev-C\\", "disconnect", "connect user1",
                 "delete C:\\"},
       .log_result = "failed"},
      {.name = "connect failure",
       .smb = true,
       .connect_error = Result<>(Error("share gone")),
       .phase = "failed",
       .last_error = "share gone",
       .calls = {"connect user1", "delete C:\\"},
       .log_result = "failed"},
      {.name = "verification passes under a lease",
       .verify = true,
       .phase = "idle",
       .last_result = "バックアップが完了しました。整合性検証が完了しました",
       .verification = "passed",
       .calls = {"delete C:\\", "lease", "verify gen-new full", "release"},
       .activity = 1,
       .log_result = "completed"},
      {.name = "verification failure fails the job, generation kept",
       .trigger = "schedule",
       .verify = true,
       .verify_errors = {"object a bad", "object b bad"},
       .phase = "failed",
       .last_error = verify_failed,
       .verification = "failed",
       .calls = {"lease", "verify gen-new full", "release"},
       .commands = "commands failure gen-new failed " + verify_failed,
       .log_result = "failed"},
      {.name = "abort during the transfer",
       .trigger = "schedule",
       .abort_in_backup = true,
       .phase = "idle",
       .last_result = "バックアップをキャンセルしました",
       .calls = {"delete C:\\"},
       .commands = "commands cancelled  not_run backup cancelled",
       .activity = 1,
       .log_result = "cancelled"},
      {.name = "abort before verification cancels it at once",
       .verify = true,
       .abort_after_backup = true,
       .phase = "idle",
       .last_result = "バックアップの保存は完了しました。整合性検証をキャンセルしました",
       .verification = "cancelled",
       .calls = {"lease", "verify gen-new full stopped", "release"},
       .activity = 1,
       .log_result = "cancelled"},
      {.name = "scheduled success runs the commands with not_run",
       .trigger = "schedule",
       .phase = "idle",
       .last_result = "バックアップが完了しました",
       .commands = "commands success gen-new not_run ",
       .activity = 1,
       .log_result = "completed"},
      {.name = "a long failure that is no SMB failure keeps its text",
       .smb = true,
       .backups = {Result<>(Error("ディスクの空き領域が不足しています")
                                .Wrap("write catalog: " + std::string(130, 'x')))},
       .phase = "failed",
       .last_error = long_failure,
       .log_result = "failed"},
      {.name = "manual failure runs no commands and keeps last_backup_at",
       .backups = {Result<>(Error("disk full"))},
       .phase = "failed",
       .last_error = "disk full",
       .log_result = "failed"},
      {.name = "second volume's shadow copy fails; the first is deleted",
       .failing_shadow = "D:\\",
       .phase = "failed",
       .last_error = "shadow refused",
       .calls = {"shadow C:\\", "shadow D:\\", "delete C:\\"},
       .log_result = "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case needs a fresh Manager, Script and folder, and a plain TEST gives only one test
    // object for the loop. TestBody is pure virtual in the gtest base class, so the local type
    // must define it to be created.
    struct Fixture : PipelineTest {
      void TestBody() override {}
    } f;
    f.script_.readable = c.readable;
    f.script_.backups = c.backups;
    f.script_.abort_in_backup = c.abort_in_backup;
    f.script_.abort_after_backup = c.abort_after_backup;
    f.script_.verify_errors = c.verify_errors;
    f.script_.failing_shadow = c.failing_shadow;
    f.script_.connect_error = c.connect_error;
    f.script_.connect_fails_from = c.connect_fails_from;
    f.verify_ = c.verify;
    // The failing case needs a second volume, so that one copy already exists when the next one
    // fails and its deletion can be seen.
    f.settings_.SourcePaths = c.failing_shadow.empty() ? std::vector<std::string>{"C:\\"}
                                                       : std::vector<std::string>{"C:\\", "D:\\"};
    const ipc::Status s = f.RunJob(c.trigger, c.smb);
    EXPECT_EQ(s.JobPhase, c.phase);
    EXPECT_EQ(s.LastResult, c.last_result);
    EXPECT_EQ(s.LastError, c.last_error);
    EXPECT_EQ(s.VerificationStatus, c.verification);
    EXPECT_TRUE(InOrder(f.script_.calls, c.calls)) << Calls(f.script_);
    std::string commands;
    for (const auto& call : f.script_.calls) {
      // Stays empty when no commands ran, which is what a manual job or a row without a commands
      // line expects.
      if (call.rfind("commands", 0) == 0) commands = call;
    }
    EXPECT_EQ(commands, c.commands);
    // The summary from the fake must reach the status exactly when commands ran.
    EXPECT_EQ(s.CommandResult, c.commands.empty() ? "" : "コマンド1: 成功（終了コード0）");
    EXPECT_EQ(f.activity_, c.activity);
    const std::string log = f.RunLog();
    EXPECT_NE(log.find("result=\"" + c.log_result + "\""), std::string::npos) << log;
    EXPECT_FALSE(s.JobRunning);
  }
}

}  // namespace
}  // namespace kv::job
