#include "internal/job/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/native_file.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/repository/cancel.h"
#include "internal/transport/transport.h"

namespace kv::job {
namespace {

// What the fakes are told to do and what they saw.
struct Script {
  std::vector<std::string> readable;  // generation IDs, newest first
  int unreadable = 0;
  std::vector<Result<>> backups;       // the engine's answers, one per call
  bool abort_in_backup = false;
  std::vector<std::string> verify_errors;
  bool abort_before_verify = false;
  Result<> connect_error = {};
  std::string failing_shadow;  // a volume whose shadow copy cannot be made

  std::vector<std::string> calls;  // in order
  std::vector<std::string> items;  // every current_file the status showed, via progress
};

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : manager_(logx::Logger(), "info", clock_) {
    manager_.SetLogsDir(dir_.Join("logs"));
    manager_.SetNotifyRoot(dir_.Join("notify"));
    manager_.SetOnActivity([this] { activity_++; });
    settings_.Connection.Path = dir_.Join("repo");
    settings_.SourcePaths = std::vector<std::string>{"C:\\", "d:\\", "C:\\"};
  }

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
      return ShadowCopy{"\\\\?\\dev-" + volume.substr(0, 1),
                        [&s, volume] {
                          s.calls.push_back("delete " + volume);
                          return Result<>();
                        }};
    };
    d.ConnectSMB = [&s](const SMBAuth& a) -> Result<std::function<void()>> {
      s.calls.push_back("connect " + a.Username);
      KV_TRY(s.connect_error);
      return std::function<void()>([&s] { s.calls.push_back("disconnect"); });
    };
    d.Probe = [&s](const std::string& p) {
      s.calls.push_back("probe " + p);
      return Result<>();
    };
    d.ReadableGenerations = [&s](const repository::Reader&, const std::string&)
        -> Result<std::pair<std::vector<std::string>, int>> {
      return std::pair{s.readable, s.unreadable};
    };
    d.BackupSources = [this, &s](const repository::Writer& w,
                                 std::vector<repository::MappedSource>& sources,
                                 const std::string& kind, const std::string& parent) {
      std::string line = "backup " + kind + " " + parent;
      for (const auto& m : sources) line += " " + m.LogicalRoot + "=" + m.ReadRoot;
      s.calls.push_back(line);
      repository::BackupResult r;
      if (s.abort_in_backup) {
        EXPECT_TRUE(manager_.Abort());
        if (!w.Progress({"backing_up", "reading", "C:", 0, 1, 0, 10})) {
          r.Status = Error(repository::contextCancelled);
          return r;
        }
      }
      w.Progress({"backing_up", "reading", "C:", 1, 1, 10, 10});
      r.Status = s.backups.empty() ? Result<>() : s.backups.front();
      if (!s.backups.empty()) s.backups.erase(s.backups.begin());
      if (r.Status) r.Manifest.GenerationID = "gen-new";
      return r;
    };
    d.AcquireLease = [&s](const std::string&) -> Result<std::function<void()>> {
      s.calls.push_back("lease");
      return std::function<void()>([&s] { s.calls.push_back("release"); });
    };
    d.Verify = [this, &s](std::stop_token stop, const repository::Reader&, const std::string&,
                          const std::string& gen, const std::string& mode,
                          const retention::VerifyProgress& progress) {
      s.calls.push_back("verify " + gen + " " + mode + (stop.stop_requested() ? " stopped" : ""));
      s.items.push_back(manager_.Status(false).CurrentFile);
      progress(1, 2, 3, 4);
      retention::VerifyResult r;
      r.Errors = s.verify_errors;
      return r;
    };
    d.RunCommands = [this, &s](const joblog::Writer&, const std::function<void()>& hook,
                               const std::array<config::Command, 2>&,
                               const commandrun::Env& env) {
      s.calls.push_back("commands " + env.Result + " " + env.GenerationID + " " +
                        env.VerificationStatus + " " + env.Error);
      hook();
      s.items.push_back(manager_.Status(false).JobPhase);
      return std::string("コマンド1: 成功（終了コード0）");
    };
    d.HostName = [] { return std::string("pc1"); };
    d.clock = &clock_;
    return d;
  }

  // Runs one job to its end.
  ipc::Status RunJob(const std::string& trigger, bool smb, bool abort_before_verify = false) {
    RunFunc run = MakeRunner(Fakes());
    std::promise<void> done;
    manager_.SetRunner([&](Manager& m, RunArgs args) {
      if (abort_before_verify) {
        // An abort that lands after the engine's last report.
        script_.backups.clear();
      }
      run(m, std::move(args));
      done.set_value();
    });
    settings_.VerifyAfterBackup = verify_;
    SMBAuth auth{"\\\\nas\\share", "", "user1", "pw"};
    if (smb) settings_.Connection.Path = auth.Path;
    const std::uint8_t key[32] = {};
    EXPECT_TRUE(manager_.Start("machine", smb ? &auth : nullptr, trigger, key, settings_, key));
    done.get_future().wait();
    return manager_.Status(false);
  }

  std::string RunLog() {
    auto list = joblog::List(dir_.Join("logs"));
    if (!list || list->empty()) return "";
    auto text = joblog::Read(dir_.Join("logs"), list->front().Name);
    return text ? *text : "";
  }

  platform::testing::TempDir dir_;
  FakeClock clock_{Time::FromUnix(1800000000)};
  Script script_;
  config::Settings settings_;
  bool verify_ = false;
  std::atomic<int> activity_{0};
  Manager manager_;
};

std::string Calls(const Script& s) {
  std::string out;
  for (const auto& c : s.calls) out += c + "\n";
  return out;
}

TEST_F(PipelineTest, LocalBaseRunOneShadowPerVolume) {
  const ipc::Status s = RunJob("manual", false);
  EXPECT_EQ(s.JobPhase, "idle");
  EXPECT_EQ(s.LastResult, "バックアップが完了しました");
  EXPECT_EQ(Calls(script_),
            "privilege\nshadow C:\\\nshadow D:\\\n"
            "backup base  C:\\=\\\\?\\dev-C\\ D:\\=\\\\?\\dev-D\\\n"
            "delete C:\\\ndelete D:\\\n");
  EXPECT_EQ(activity_, 1);  // last_backup_at
  EXPECT_EQ(s.CommandResult, "");
  const std::string log = RunLog();
  EXPECT_NE(log.find("msg=\"VSS snapshots ready\" volumes=\"2\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"backup kind selected\" kind=\"base\" parent=\"\""), std::string::npos) << log;
  EXPECT_NE(log.find("result=\"completed\""), std::string::npos) << log;
  EXPECT_EQ(s.CurrentLogName.rfind("backup-", 0), 0u);
}

}  // namespace
}  // namespace kv::job
