/*
 * Tests the job manager with the test in the pipeline's place: the runner only notes its arguments
 * and returns, while the test thread sends the progress, changes the record and calls Finish. A
 * clock moved by hand makes rates, uptime and the throttle exact. Since the runner does not call
 * Finish, a started job counts as running until the test finishes it, and the next start depends
 * on that.
 */
#include "internal/job/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/repository/cancel.h"

namespace kv::job {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A manager whose runner only records what it was given; the test plays the
// pipeline by calling the manager itself.
class ManagerTest : public ::testing::Test {
 protected:
  // The lambdas capture `this`, which works because the manager is built last. The mu_ locked here
  // is the fixture's own and guards runs_, which the job thread writes.
  ManagerTest()
      : manager_(
            logx::Logger(), "debug",
            [this](Manager&, RunArgs args) {
              std::lock_guard lock(mu_);
              runs_.push_back(
                  args.MachineID + "|" + args.Trigger + "|" +
                  std::string(args.ObjectKey.view().begin(), args.ObjectKey.view().end()) + "|" +
                  (args.Auth ? args.Auth->Username + ":" + args.Auth->Password : ""));
            },
            clock_) {
    // Called on whichever thread calls Finish, which in these tests is the test's own, so the
    // count can be read right after it.
    manager_.SetOnActivity([this] { activity_++; });
  }

  // Starts a local job with the same two-byte key for both purposes; only the verification setting
  // varies.
  Result<> StartJob(bool verify = false) {
    config::Settings s;
    s.VerifyAfterBackup = verify;
    const std::uint8_t key[] = {'k', '1'};
    return manager_.Start("machine", nullptr, "manual", key, s, key);
  }

  FakeClock clock_{Time::FromUnix(1800000000)};
  std::mutex mu_;
  std::vector<std::string> runs_;  // one line per run
  std::atomic<int> activity_{0};
  Manager manager_;  // last: its job thread uses the fields above until it is joined
};

TEST_F(ManagerTest, NewRecord) {
  ipc::Status s = manager_.Status(true);
  EXPECT_EQ(s.JobPhase, "idle");
  EXPECT_TRUE(s.SchedulerRunning);
  EXPECT_EQ(s.LogLevel, "debug");
  EXPECT_EQ(s.ETASeconds, -1);
  EXPECT_TRUE(s.RestorePending);
  EXPECT_FALSE(s.JobRunning);
}

TEST_F(ManagerTest, StartResetsAndRefusesASecondJob) {
  // Leaves an error and a command summary in the record, so that the empty texts checked below
  // prove a reset and not just a fresh manager.
  manager_.SetStartFailure("earlier", "コマンド1: 失敗");
  ASSERT_TRUE(StartJob(true));
  ipc::Status s = manager_.Status(false);
  EXPECT_TRUE(s.JobRunning);
  EXPECT_TRUE(s.AnvilRunning);
  EXPECT_EQ(s.JobPhase, "preparing");
  EXPECT_EQ(s.CurrentFile, "バックアップを準備しています");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.CommandResult, "");
  EXPECT_EQ(s.VerificationStatus, "pending");
  EXPECT_EQ(s.ETASeconds, -1);
  EXPECT_FALSE(s.AnvilStarted.empty());

  // Gives the record values that a fresh start would not have. If the refused Start reset
  // anything, the comparison with `before` would show it. The clock stands still, so the uptime
  // cannot differ either.
  manager_.ApplyProgress("backing_up", "reading", "C:", 1, 2, 10, 100);
  ipc::Status before = manager_.Status(false);
  auto again = StartJob();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "backup is already running");
  EXPECT_EQ(manager_.Status(false), before);

  // A refused scheduled start while the job runs changes nothing either.
  manager_.SetStartFailure("refused", "x");
  EXPECT_EQ(manager_.Status(false), before);

  // The runner has long returned or soon will, but only Finish clears JobRunning and lets the next
  // Start through.
  manager_.Finish("g1", 0, std::nullopt);
  ASSERT_TRUE(StartJob());  // joins the first job's thread
  manager_.Finish("g2", 0, std::nullopt);
}

TEST_F(ManagerTest, JobGetsItsOwnCopies) {
  SMBAuth auth{"\\\\nas\\b", "D", "bob", "pw"};
  config::Settings s;
  std::uint8_t key[] = {'a', 'b'};
  ASSERT_TRUE(manager_.Start("m-1", &auth, "schedule", key, s, key));
  // The runner may read its key before or after this write. It must see "ab" both times, because
  // Start copied the key before it returned.
  key[0] = 'z';
  manager_.Finish("g", 0, std::nullopt);
  ASSERT_TRUE(StartJob());  // waits for the first runner
  manager_.Finish("g", 0, std::nullopt);
  // The second runner may still be adding its line, hence the lock and the check for at least one
  // line. The first line is certain, as the second Start joined that thread.
  std::lock_guard lock(mu_);
  ASSERT_GE(runs_.size(), 1u);  // the second Start waited for the first runner
  EXPECT_EQ(runs_[0], "m-1|schedule|ab|bob:pw");
}

TEST_F(ManagerTest, AbortDecisions) {
  auto none = manager_.Abort();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no backup is running");

  ASSERT_TRUE(StartJob());
  // ApplyProgress sets the phase directly, without the cancel check and throttle of
  // EngineProgress, so the test can put the job in any phase.
  manager_.ApplyProgress("executing_commands", "executing_commands",
                         "バックアップ結果に応じたコマンドを実行しています", 0, 0, 0, 0);
  auto busy = manager_.Abort();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "バックアップは終了し、後処理コマンドを実行中です");
  EXPECT_EQ(manager_.Status(false).JobPhase, "executing_commands");

  // The refused abort must not have left the cancel flag or the phase changed; the job goes on,
  // and the next abort is judged by the new phase.
  manager_.ApplyProgress("backing_up", "reading", "C:", 0, 1, 0, 10);
  int cancelled = 0;
  manager_.SetCancelVerification([&] { cancelled++; });
  ASSERT_TRUE(manager_.Abort());
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(manager_.Status(false).JobPhase, "cancelling");
  // The next engine event stops the engine and is not applied.
  EXPECT_FALSE(manager_.EngineProgress("backing_up", "reading", "D:", 1, 1, 10, 10));
  // Still "cancelling" and still "C:", although the event named another phase and item.
  EXPECT_EQ(manager_.Status(false).JobPhase, "cancelling");
  EXPECT_EQ(manager_.Status(false).CurrentFile, "C:");

  // The cancellation is wrapped in a further message, as an engine step might do, and must still
  // be recognised: the job ends idle with a result text and no error.
  manager_.Finish("", 0, Error(repository::contextCancelled).Wrap("backup C:"));
  ipc::Status s = manager_.Status(false);
  EXPECT_EQ(s.JobPhase, "idle");
  EXPECT_EQ(s.LastResult, "バックアップをキャンセルしました");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.AnvilUptimeSeconds, 0);
  EXPECT_EQ(activity_.load(), 1);
}

// Each event against the one before it, on a clock the test moves.
TEST_F(ManagerTest, ProgressThrottleTable) {
  // The job starts without verification, so that the closing "idle" event is not held back. Times
  // count from the last applied event: 99 ms and then 1 ms make 100, which lets a bare file count
  // through, while the later 50 and 49 make 99 and do not.
  ASSERT_TRUE(StartJob());
  struct Event {
    const char* name;
    milliseconds advance;
    std::string phase, step, item;
    std::int64_t done, total, bytes_done, bytes_total;
    bool applied;
  } events[] = {
      {"first event", milliseconds(0), "counting", "", "確認", 0, 2, 0, 100, true},
      {"files only, at once", milliseconds(0), "counting", "", "確認", 1, 2, 0, 100, false},
      {"files only, 99 ms", milliseconds(99), "counting", "", "確認", 1, 2, 0, 100, false},
      {"files only, 100 ms", milliseconds(1), "counting", "", "確認", 1, 2, 0, 100, true},
      {"new phase", milliseconds(0), "backing_up", "", "確認", 1, 2, 0, 100, true},
      {"new step", milliseconds(0), "backing_up", "reading", "確認", 1, 2, 0, 100, true},
      {"new item", milliseconds(0), "backing_up", "reading", "C:", 1, 2, 0, 100, true},
      {"bytes done", milliseconds(0), "backing_up", "reading", "C:", 1, 2, 5, 100, true},
      {"bytes total", milliseconds(0), "backing_up", "reading", "C:", 1, 2, 5, 101, true},
      {"nothing new", milliseconds(50), "backing_up", "reading", "C:", 1, 2, 5, 101, false},
      {"files only again", milliseconds(49), "backing_up", "reading", "C:", 2, 2, 5, 101, false},
      {"idle always", milliseconds(0), "idle", "reading", "C:", 1, 2, 5, 101, true},
  };
  // The file count of the last applied event, which the record must still show after a dropped
  // one. The first event is applied, so -1 is never compared.
  std::int64_t last_done = -1;
  for (const Event& e : events) {
    SCOPED_TRACE(e.name);
    clock_.Advance(e.advance);
    // True even for a dropped event, since false would tell the engine to stop.
    EXPECT_TRUE(manager_.EngineProgress(e.phase, e.step, e.item, e.done, e.total, e.bytes_done,
                                        e.bytes_total));
    ipc::Status s = manager_.Status(false);
    if (e.applied) {
      EXPECT_EQ(s.JobPhase, e.phase);
      EXPECT_EQ(s.FilesDone, e.done);
      last_done = e.done;
    } else {
      EXPECT_EQ(s.FilesDone, last_done);
    }
  }
}

// With verification to come, the engine's "idle" is accepted but not stored. The phase stays
// "backing_up" and the bytes stay at 0, not 10, so clients do not see the job as over too early.
TEST_F(ManagerTest, IdleEventHeldBackWhenVerificationFollows) {
  ASSERT_TRUE(StartJob(true));
  EXPECT_TRUE(manager_.EngineProgress("backing_up", "reading", "C:", 0, 1, 0, 10));
  EXPECT_TRUE(manager_.EngineProgress("idle", "", "", 1, 1, 10, 10));
  ipc::Status s = manager_.Status(false);
  EXPECT_EQ(s.JobPhase, "backing_up");
  EXPECT_EQ(s.BytesDone, 0);
}

// The steps share one job, so time adds up. At 4 s, 1000 bytes give 250 a second and 1 file gives
// 0.25, so the 3 files left need 12 s. At 100 s the file rate is 0.01, which is not above the
// bound, so there is no estimate. Verification counts from its own first event: 100 bytes in 0.5 s
// is 200 a second, and 400 left take 2 s.
TEST_F(ManagerTest, RatesAndEstimate) {
  ASSERT_TRUE(StartJob());
  struct Step {
    const char* name;
    milliseconds advance;
    std::string phase;
    std::int64_t done, total, bytes_done, bytes_total;
    double bytes_rate, files_rate;
    std::int64_t eta;
  } steps[] = {
      {"first event starts the clock", milliseconds(0), "backing_up", 0, 4, 0, 1000, 0, 0, -1},
      {"bytes rate", milliseconds(2000), "backing_up", 1, 4, 300, 1000, 150, 0.5, 4},  // 700/150
      {"bytes finished, file rate", milliseconds(2000), "backing_up", 1, 4, 1000, 1000, 250, 0.25,
       12},
      {"file rate too low", milliseconds(96000), "backing_up", 1, 4, 1000, 1000, 10, 0.01, -1},
      {"idle keeps rates", milliseconds(1000), "idle", 4, 4, 1000, 1000, 10, 0.01, -1},
      {"verification restarts the clock", milliseconds(1000), "verifying", 0, 10, 0, 500, 0, 0, -1},
      {"verification rate", milliseconds(500), "verifying", 5, 10, 100, 500, 200, 10, 2},
      {"other phase zeroes", milliseconds(0), "executing_commands", 0, 0, 0, 0, 0, 0, -1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    clock_.Advance(st.advance);
    // Uses ApplyProgress, so no step can be lost to the throttle.
    manager_.ApplyProgress(st.phase, "", "", st.done, st.total, st.bytes_done, st.bytes_total);
    ipc::Status s = manager_.Status(false);
    EXPECT_DOUBLE_EQ(s.BytesPerSec, st.bytes_rate);
    EXPECT_DOUBLE_EQ(s.FilesPerSec, st.files_rate);
    EXPECT_EQ(s.ETASeconds, st.eta);
  }
}

TEST_F(ManagerTest, FinalTexts) {
  struct Case {
    const char* name;
    bool verify;
    std::string verification;  // set before Finish
    std::int64_t skipped;
    std::optional<Error> err;
    std::string phase, result, error, verification_after;
    int activity;
  } cases[] = {
      {"success", false, "", 0, std::nullopt, "idle", "バックアップが完了しました", "", "", 1},
      {"skipped", false, "", 3, std::nullopt, "idle",
       "バックアップが完了しました。3件は保存できませんでした", "", "", 1},
      {"verified", true, "passed", 0, std::nullopt, "idle",
       "バックアップが完了しました。整合性検証が完了しました", "", "passed", 1},
      {"verification cancelled", true, "cancelled", 0, Error(ErrContextCanceled), "idle",
       "バックアップの保存は完了しました。整合性検証をキャンセルしました", "", "cancelled", 1},
      {"failure clears pending", true, "pending", 0, Error("disk full"), "failed", "", "disk full",
       "", 0},
      {"failed verification stays", true, "failed", 0, Error("verify: 2 errors"), "failed", "",
       "verify: 2 errors", "failed", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fixture lives through the whole table, so the count is cleared to see this case's
    // callback alone.
    activity_ = 0;
    ASSERT_TRUE(StartJob(tc.verify));
    // Stops halfway, at 1 of 2 files and 50 of 100 bytes, so that the full counts after a success
    // can only come from Finish.
    manager_.ApplyProgress("backing_up", "reading", "C:", 1, 2, 50, 100);
    clock_.Advance(seconds(7));
    // Stands in for the verification by replacing what Start stored. Finish reads this field to
    // choose the result text, so it has to be set first.
    manager_.Update([&](ipc::Status& s) { s.VerificationStatus = tc.verification; });
    manager_.Finish("gen-1", tc.skipped, tc.err);
    ipc::Status s = manager_.Status(false);
    EXPECT_FALSE(s.JobRunning);
    EXPECT_FALSE(s.AnvilRunning);
    EXPECT_EQ(s.JobPhase, tc.phase);
    EXPECT_EQ(s.LastResult, tc.result);
    EXPECT_EQ(s.LastError, tc.error);
    EXPECT_EQ(s.VerificationStatus, tc.verification_after);
    EXPECT_EQ(s.CurrentStep, "");
    EXPECT_EQ(s.CurrentFile, "");
    // A success or a cancellation runs the callback once; a failure does not run it.
    EXPECT_EQ(activity_.load(), tc.activity);
    if (tc.err) {
      EXPECT_EQ(s.AnvilUptimeSeconds, 0);
      EXPECT_EQ(s.ETASeconds, -1);
      EXPECT_EQ(s.BytesPerSec, 0);
    } else {
      EXPECT_EQ(s.AnvilUptimeSeconds, 7);
      EXPECT_EQ(s.ETASeconds, 0);
      EXPECT_EQ(s.FilesDone, 2);
      EXPECT_EQ(s.BytesDone, 100);
      // rfind from position 0 tests for a prefix. The time stamp after it depends on the machine's
      // time zone and is not compared.
      EXPECT_EQ(s.LastJob.rfind("gen-1 (", 0), 0u) << s.LastJob;
    }
  }
}

// Uptime is cut to whole seconds: 2.5 s shows 2, and 3.1 s shows 3. A failed finish sets it to 0,
// and Status then leaves it alone because no job runs.
TEST_F(ManagerTest, UptimeCountsWhileRunning) {
  ASSERT_TRUE(StartJob());
  clock_.Advance(milliseconds(2500));
  EXPECT_EQ(manager_.Status(false).AnvilUptimeSeconds, 2);
  clock_.Advance(milliseconds(600));
  EXPECT_EQ(manager_.Status(false).AnvilUptimeSeconds, 3);
  manager_.Finish("", 0, Error("x"));
  EXPECT_EQ(manager_.Status(false).AnvilUptimeSeconds, 0);
}

TEST_F(ManagerTest, StartFailureRecord) {
  ASSERT_TRUE(StartJob());
  // Completes a job first, so that LastJob and LastResult hold text which the start failure has to
  // clear.
  manager_.Finish("g", 0, std::nullopt);
  manager_.SetStartFailure("保存先に接続できません", "コマンド1: 成功（終了コード0）");
  ipc::Status s = manager_.Status(false);
  EXPECT_EQ(s.JobPhase, "failed");
  EXPECT_EQ(s.LastError, "保存先に接続できません");
  EXPECT_EQ(s.LastResult, "");
  EXPECT_EQ(s.LastJob, "");
  EXPECT_EQ(s.CommandResult, "コマンド1: 成功（終了コード0）");
}

// A manager made without a job body starts nothing and keeps its record.
TEST(ManagerRunnerTest, NoRunnerStartsNoJob) {
  Manager m(logx::Logger(), "info", nullptr);
  config::Settings s;
  // Refused before the record is touched, which is why the phase is still "idle" and not
  // "preparing" below.
  auto started = m.Start("m", nullptr, "manual", {}, s, {});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(ErrNoRunner));
  const ipc::Status status = m.Status(false);
  EXPECT_FALSE(status.JobRunning);
  EXPECT_EQ(status.JobPhase, "idle");
}

// Three jobs, one for each ending, must write an error, a warning and an info line. The log is set
// to "info" so that the last of them is kept.
TEST(ManagerLogTest, FinalLines) {
  kv::testing::TempDir dir;
  FakeClock clock(Time::FromUnix(1800000000));
  auto log = logx::Init(dir.path(), "vigil", "info", clock);
  ASSERT_TRUE(log);
  Manager m(
      log->logger, "info", [](Manager&, RunArgs) {}, clock);
  config::Settings s;
  ASSERT_TRUE(m.Start("m", nullptr, "manual", {}, s, {}));
  m.Finish("", 0, Error("boom"));
  ASSERT_TRUE(m.Start("m", nullptr, "manual", {}, s, {}));
  m.Finish("g7", 2, std::nullopt);
  ASSERT_TRUE(m.Start("m", nullptr, "manual", {}, s, {}));
  m.Finish("g8", 0, std::nullopt);
  // The log file is closed before it is read back, so that the test looks at the finished file.
  ASSERT_TRUE(log->file.Close());
  auto text = ReadWholeFile(dir.Join("vigil.log"));
  ASSERT_TRUE(text);
  std::string t(text->begin(), text->end());
  EXPECT_NE(t.find(R"(level=ERROR msg="backup failed" error="boom")"), std::string::npos) << t;
  // The match stops at "skipped=" and so checks that the field is there, not how its number is
  // written.
  EXPECT_NE(
      t.find(R"(level=WARN msg="backup completed with skipped files" generation="g7" skipped=)"),
      std::string::npos)
      << t;
  EXPECT_NE(t.find(R"(level=INFO msg="backup completed" generation="g8")"), std::string::npos) << t;
}

}  // namespace
}  // namespace kv::job
