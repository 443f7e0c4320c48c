// The schedule loop on a ticker and a clock of the test: the schedule is Thursday
// 09:00 (UTC), activated on Thursday 2026-01-01 at midnight.
#include "internal/scheduler/schedule_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/file.h"
#include "internal/joblog/runlog.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_support.h"

namespace kv::scheduler {
namespace {

using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Ticks on the test's word. Tick() returns once the loop has handled the tick and
// waits for the next one.
class FakeTicker {
 public:
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [this] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }

  // Returns once the loop waits for its first tick.
  void Ready() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waits_ > 0; });
  }

  void Tick() {
    std::unique_lock lock(mu_);
    const int before = waits_;
    ++pending_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waits_ > before; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  int waits_ = 0;
};

class ScheduleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(); }

  void Begin() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    paths_ = testing::PathsAt(dir_.path());
    config::Settings s = testing::ValidSettings();
    s.Schedule.Enabled = true;
    s.Schedule.Weekdays = {false, false, false, false, true, false, false};  // Thursday
    s.Schedule.Time = "09:00";
    s.Schedule.ActivatedAt = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(config::Save(paths_.Settings, s));
    auto log = logx::Init(paths_.Logs, "vigil", "info", clock_);
    ASSERT_TRUE(log);
    log_file_ = std::move(log->file);

    Options o;
    o.clock = &clock_;
    o.load_commands = [this](const std::string&) -> Result<std::array<config::Command, 2>> {
      auto commands = config::Defaults().Commands;
      commands[0] = config::Command{"failure", notify_exe_, "", 60};
      return commands;
    };
    o.runner = [this](job::Manager& m, job::RunArgs) {
      m.Finish("gen", 0, job_error_);  // runs the activity callback before it returns
      ++finished_;
    };
    o.delegates.start_backup = [this](Scheduler& s, const std::string& trigger,
                                      const std::string& password) {
      starts_.push_back(trigger + "|" + password);
      if (!refusal_.Type.empty()) return refusal_;
      const Bytes key(32, 1);
      auto started = s.jobs().Start("m", nullptr, trigger, key, s.Get(), key);
      EXPECT_TRUE(started);
      if (started) ++started_;
      ipc::Response r;
      r.Type = "BackupAccepted";
      r.OK = true;
      return r;
    };
    auto built = Scheduler::NewWithLog(log->logger, paths_, std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    sched_ = std::move(*built);

    ScheduleOptions so;
    so.wait_tick = [this](std::stop_token stop) { return ticker_.Wait(stop); };
    so.host_name = [] { return std::string("pc1"); };
    if (real_commands_) {
      loop_ = std::jthread([this, so](std::stop_token stop) { RunSchedule(*sched_, stop, so); });
      ticker_.Ready();
      return;
    }
    so.run_commands = [this](std::stop_token, const joblog::Writer&,
                             const std::array<config::Command, 2>& commands,
                             const commandrun::Env& env) {
      commands_.push_back(commands[0].Condition + " " + env.Result + " " + env.MachineName + " " +
                          env.VerificationStatus + " " + env.Error);
      return std::string("コマンド1: 成功（終了コード0）");
    };
    loop_ = std::jthread([this, so](std::stop_token stop) { RunSchedule(*sched_, stop, so); });
    ticker_.Ready();
  }

  void TearDown() override {
    loop_ = {};  // stops the loop and joins it
  }

  void At(const std::string& utc) { clock_.Set(*ParseRFC3339(utc)); }
  void TickAt(const std::string& utc) {
    At(utc);
    ticker_.Tick();
    while (finished_ < started_) std::this_thread::yield();
  }

  platform::testing::TempDir dir_;
  appdata::Paths paths_;
  FakeClock clock_{*ParseRFC3339("2026-01-01T08:58:00Z")};
  logx::LogFile log_file_;
  std::unique_ptr<Scheduler> sched_;
  FakeTicker ticker_;
  std::optional<Error> job_error_;
  // The failure command; with real_commands_ it runs as a process (C: is "/" here).
  std::string notify_exe_ = "C:\\Tools\\notify.exe";
  bool real_commands_ = false;
  std::atomic<int> started_{0}, finished_{0};
  ipc::Response refusal_;              // a start's refusal; empty Type: accepted
  std::vector<std::string> starts_;    // loop thread only, read after ticks
  std::vector<std::string> commands_;  // loop thread only, read after ticks
  std::jthread loop_;
};

TEST_F(ScheduleLoopTest, FiresOnceAtTheWeeklyTimeAndMovesLastBackupAt) {
  TickAt("2026-01-01T08:59:00Z");
  EXPECT_TRUE(starts_.empty());
  TickAt("2026-01-01T09:00:00Z");
  EXPECT_EQ(starts_, std::vector<std::string>{"schedule|"});
  EXPECT_EQ(ReadText(paths_.LastBackupAt), "2026-01-01T09:00:00Z\n");
  TickAt("2026-01-01T09:01:00Z");
  TickAt("2026-01-02T09:00:00Z");  // Friday
  EXPECT_EQ(starts_.size(), 1u);
  TickAt("2026-01-08T09:00:30Z");  // the next Thursday
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_THAT(ReadText(paths_.Logs + "/vigil.log"),
              ::testing::HasSubstr("msg=\"schedule firing backup\" time=\"09:00\" "
                                   "weekdays=\"[false,false,false,false,true,false,false]\" "
                                   "last_backup_at=\"2026-01-01T09:00:00Z\""));
}

// A cancelled job counts as done for its occurrence; a failed one is started again
// at the next tick.
TEST_F(ScheduleLoopTest, CancelledJobIsNotRetriedFailedJobIs) {
  job_error_ = Error(job::ErrContextCanceled);
  TickAt("2026-01-01T09:00:00Z");
  TickAt("2026-01-01T09:01:00Z");
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(ReadText(paths_.LastBackupAt), "2026-01-01T09:00:00Z\n");

  job_error_ = Error("disk full");
  TickAt("2026-01-08T09:00:00Z");
  TickAt("2026-01-08T09:01:00Z");
  EXPECT_EQ(starts_.size(), 3u);
  EXPECT_EQ(ReadText(paths_.LastBackupAt), "2026-01-01T09:00:00Z\n");
  EXPECT_TRUE(commands_.empty());  // the job's own commands are the pipeline's
}

// A refused start: one run log and one run of the failure commands per
// occurrence, a failed status, and a WARN line at every tick.
TEST_F(ScheduleLoopTest, RefusedStartNotifiesOncePerOccurrence) {
  refusal_ = ErrorReply("restore_pending: resume backup first");
  TickAt("2026-01-01T09:00:00Z");
  TickAt("2026-01-01T09:01:00Z");
  TickAt("2026-01-01T09:02:00Z");
  EXPECT_EQ(starts_.size(), 3u);
  EXPECT_EQ(commands_, std::vector<std::string>{
                           "failure failure pc1 not_run restore_pending: resume backup first"});
  const ipc::Status status = sched_->jobs().Status(false);
  EXPECT_EQ(status.JobPhase, "failed");
  EXPECT_EQ(status.LastError, "restore_pending: resume backup first");
  EXPECT_EQ(status.CommandResult, "コマンド1: 成功（終了コード0）");
  auto logs = joblog::List(paths_.Logs);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  const std::string run_log = *joblog::Read(paths_.Logs, logs->front().Name);
  EXPECT_THAT(run_log, ::testing::HasSubstr("trigger=\"schedule_start_failure\""));
  EXPECT_THAT(run_log, ::testing::HasSubstr("level=ERROR msg=\"scheduled backup not started\" "
                                            "error=\"restore_pending: resume backup first\""));
  EXPECT_THAT(run_log, ::testing::HasSubstr("result=\"failed\""));
  EXPECT_EQ(Count(ReadText(paths_.Logs + "/vigil.log"), "msg=\"scheduled backup not started\""), 3);
  EXPECT_EQ(ReadText(paths_.Root + "/schedule_failure_notified"),
            R"({"Schedule":{"enabled":true,"weekdays":[false,false,false,false,true,false,false],)"
            R"("time":"09:00","activated_at":"2026-01-01T00:00:00Z"},)"
            R"("Occurrence":"2026-01-01T09:00:00Z"})");

  // The next week's occurrence notifies again.
  TickAt("2026-01-08T09:00:00Z");
  EXPECT_EQ(commands_.size(), 2u);
  EXPECT_EQ(joblog::List(paths_.Logs)->size(), 2u);
}

// A start that meets the command lock, or a tick while it is held, never takes
// the failure path; a disabled schedule only ticks.
TEST_F(ScheduleLoopTest, BusyAndDisabledTakeNoFailurePath) {
  refusal_ = ErrorReply("コマンドのテスト実行中です");
  refusal_.Type = "CommandBusy";
  TickAt("2026-01-01T09:00:00Z");
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(joblog::List(paths_.Logs)->empty());

  {
    std::unique_lock held(sched_->command_mutex());
    TickAt("2026-01-01T09:01:00Z");
  }
  EXPECT_EQ(starts_.size(), 1u);

  {
    std::unique_lock lock(sched_->settings_mutex());
    sched_->settings_locked().Schedule.Enabled = false;
  }
  TickAt("2026-01-01T09:02:00Z");
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_TRUE(joblog::List(paths_.Logs)->empty());
}

// The failure command of a refused start runs as a real process, once per
// occurrence, with the run's texts in its environment.
class ScheduleLoopCommandTest : public ScheduleLoopTest {
 protected:
  void SetUp() override {
    ::setenv("SystemDrive", "C:", 1);
    // The process's derived description maps C: to "/".
    ran_ = dir_.Join("ran.txt");
    const std::string script = dir_.Join("notify.exe");
    std::ofstream(script) << "#!/bin/sh\necho \"$KELVORA_RESULT|$KELVORA_ERROR\" >>" << ran_
                          << "\n";
    ::chmod(script.c_str(), 0755);
    notify_exe_ = "C:" + script;
    for (char& c : notify_exe_) {
      if (c == '/') c = '\\';
    }
    real_commands_ = true;
    Begin();
  }
  std::string ran_;
};

TEST_F(ScheduleLoopCommandTest, RefusedStartRunsTheFailureCommandOnce) {
  refusal_ = ErrorReply("restore_pending: resume backup first");
  TickAt("2026-01-01T09:00:00Z");
  TickAt("2026-01-01T09:01:00Z");
  EXPECT_EQ(ReadText(ran_), "failure|restore_pending: resume backup first\n");
  EXPECT_EQ(sched_->jobs().Status(false).CommandResult, "コマンド1: 成功（終了コード0）");
}

}  // namespace
}  // namespace kv::scheduler
