// A backup of the sample PC to an SMB share of a private Samba server on
// 127.0.0.1, through the service's start and the real job pipeline: the password
// reaches the job only through the stored credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/config/file.h"
#include "internal/job/pipeline.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/smb/net_connection.h"
#include "internal/repository/init.h"
#include "internal/scheduler/backup_start.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/settings_save.h"
#include "internal/scheduler/test_connection.h"
#include "internal/transport/testing/samba_server.h"
#include "internal/transport/transport.h"
#include "tests/integration/child_process.h"
#include "internal/platform/disk/testing/sample_pc.h"

namespace kv {
namespace {

constexpr char kPassword[] = "Kv-share pass,word\\2";
constexpr char kDestination[] = "\\\\127.0.0.1\\share\\pc1";

using integration::ReadText;

class SMBBackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kv::testing::TempDir();
    const std::string work = dir_->path();
    server_ = new transport::testing::SambaServer();
    skip_reason_ = server_->Start(work + "/server", "share", kPassword);
    if (!skip_reason_.empty()) return;
    ASSERT_TRUE(MakeDirs(server_->share_path() + "/pc1", 0700));
    ASSERT_TRUE(MakeDirs(work + "/mnt", 0700));
    ASSERT_TRUE(platform::testing::MakeSampleDisk(work));
    ASSERT_TRUE(
        platform::testing::WriteSampleInstallation(work + "/installation.json", '\x42', 's'));
    std::ofstream(work + "/machine.json") << platform::testing::SampleMachineJSON(
        work, "kelvora-smb", "",
        ",\n  \"shadow_folder\": \"" + work + "/shadow\",\n  \"machine_key_file\": \"" + work +
            "/machine.key\",\n  \"installation_file\": \"" + work + "/installation.json\"");
    // This process is the PC: its shadow copies, key protection and path mapping.
    ::setenv("KELVORA_MACHINE", (work + "/machine.json").c_str(), 1);
    ::setenv("SystemDrive", "C:", 1);
  }

  static void TearDownTestSuite() {
    delete server_;  // stops the server and undoes the mounts under its folder
    server_ = nullptr;
    for (const auto& m : transport::testing::MountsUnder(dir_->path())) {
      (void)std::system(("umount -l '" + m + "'").c_str());
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    mounter_ = platform::NewSmbMounter({.mount_base = dir_->path() + "/mnt",
                                        .port = server_->port(),
                                        .try_kernel = true,
                                        .timeout_ms = 5000});
    env_.connections = mounter_.get();
    env_.get_env = [](const std::string&) { return std::nullopt; };

    ::setenv(appdata::kDataDirEnv, (dir_->path() + "/data").c_str(), 1);
    paths_ = appdata::Resolve();
    config::Settings first = config::Defaults();
    first.Connection.Path = "C:\\Unused";
    first.SourcePaths = std::vector<std::string>{"C:\\"};
    ASSERT_TRUE(config::Save(paths_.Settings, first));

    job::PipelineDeps deps = job::RealPipelineDeps();
    deps.ConnectSMB = [this](const job::SMBAuth& a) -> Result<job::SMBConnected> {
      auto connected = transport::ConnectSMB(a.Path, a.Domain, a.Username, a.Password, env_);
      if (!connected) return connected.error();
      transport::Cleanup cleanup = connected->cleanup;
      return job::SMBConnected{connected->native_path, [cleanup] { cleanup(); }};
    };
    deps.Probe = [this](const std::string& path) { return transport::Probe(path, env_); };
    scheduler::Options o;
    o.runner = job::MakeRunner(std::move(deps));
    o.delegates.start_backup = [this](scheduler::Scheduler& s, const std::string& trigger,
                                      const std::string& password) {
      scheduler::StartOptions so;
      so.env = &env_;
      return scheduler::StartBackup(s, trigger, password, so);
    };
    auto built = scheduler::Scheduler::NewWithLog(logx::Logger(), paths_, std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    sched_ = std::move(*built);
  }

  void TearDown() override {
    sched_.reset();  // waits for the job thread
    if (mounter_) (void)mounter_->CancelConnection2(u"\\\\127.0.0.1", 0, true);
  }

  static inline kv::testing::TempDir* dir_ = nullptr;
  static inline transport::testing::SambaServer* server_ = nullptr;
  static inline std::string skip_reason_;
  std::unique_ptr<platform::NetConnections> mounter_;
  transport::Env env_;
  appdata::Paths paths_;
  std::unique_ptr<scheduler::Scheduler> sched_;
};

TEST_F(SMBBackupTest, BackupLandsInTheShareWithTheStoredCredential) {
  config::Settings s = sched_->Get();
  s.Connection.Backend = "smb";
  s.Connection.Path = kDestination;
  s.Connection.Username = "root";
  s.VerifyAfterBackup = true;
  ipc::Request save;
  save.Type = "SaveSettings";
  save.Settings = s;
  save.Password = kPassword;
  const ipc::Response saved = scheduler::SaveWithAuthorization(*sched_, true, save);
  ASSERT_TRUE(saved.OK) << saved.Error;
  EXPECT_TRUE(saved.Settings->Connection.PasswordConfigured);
  EXPECT_EQ(ReadText(paths_.Settings).find("pass,word"), std::string::npos);

  scheduler::ConnectionTestOptions test;
  test.probe_smb = [this](std::string_view path, std::string_view domain, std::string_view user,
                          std::string_view password) {
    return transport::ProbeSMB(path, domain, user, password, env_);
  };
  const ipc::Response tested = scheduler::TestConnection(*sched_, test);
  ASSERT_TRUE(tested.OK) << tested.Message;

  const ipc::Response started = sched_->Start("manual", "");
  ASSERT_EQ(started.Type, "BackupAccepted") << started.Error;
  kv::testing::WaitUntil([&] { return !sched_->jobs().Status(false).JobRunning; },
                         std::chrono::seconds(60), std::chrono::milliseconds(50));
  const ipc::Status done = sched_->jobs().Status(false);
  EXPECT_EQ(done.JobPhase, "idle") << done.LastError;
  EXPECT_EQ(done.VerificationStatus, "passed");

  // On the server's own disk: the repository, this PC's keys and one committed
  // generation.
  const std::string repo = server_->share_path() + "/pc1";
  EXPECT_TRUE(std::filesystem::exists(repo + "/repository.json"));
  EXPECT_TRUE(std::filesystem::exists(repo + "/encryption/repository-key.json"));
  int markers = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo)) {
    if (e.path().filename() == "complete.marker") ++markers;
  }
  EXPECT_EQ(markers, 1);
  auto logs = joblog::List(paths_.Logs);
  ASSERT_TRUE(logs && !logs->empty());
  const std::string run_log = *joblog::Read(paths_.Logs, logs->front().Name);
  EXPECT_THAT(run_log, ::testing::HasSubstr("msg=\"SMB destination connected\""));
  EXPECT_EQ(run_log.find("pass,word"), std::string::npos);
}

// Two PCs, each with its own connection to the share, make their first backups
// into one repository that has no keys yet, at the same moment. Both find no repository key and make
// one; the server lets one exclusive create win. The loser's start fails with a
// text that names the file as the user configured the destination, never by the
// folder the share is mounted at here, and its next start takes over the winner's
// key.
TEST_F(SMBBackupTest, TwoPCsFirstStartsAtOnceOneWinsAndTheLoserNamesNoNativePath) {
  constexpr char kShared[] = "\\\\127.0.0.1\\share\\pcs";
  ASSERT_TRUE(MakeDirs(server_->share_path() + "/pcs", 0700));
  struct PC {
    std::unique_ptr<platform::NetConnections> mounter;
    transport::Env env;
    std::string folder;  // the repository's native folder on this PC
    std::unique_ptr<scheduler::Scheduler> sched;
    std::atomic<bool> arrived{false};
  };
  PC pcs[2];
  // Where the two starts meet; a start that never comes releases the other after a
  // while, so that a failure shows as a test failure, not a hang.
  std::mutex meet_mu;
  std::condition_variable meet_cv;
  int met = 0;
  auto meet = [&] {
    std::unique_lock lock(meet_mu);
    ++met;
    meet_cv.notify_all();
    meet_cv.wait_for(lock, std::chrono::seconds(30), [&] { return met == 2; });
  };
  for (int i = 0; i < 2; ++i) {
    PC& pc = pcs[i];
    const std::string name = "pc" + std::to_string(i);
    pc.mounter = platform::NewSmbMounter({.mount_base = dir_->path() + "/mnt-" + name,
                                          .port = server_->port(),
                                          .try_kernel = true,
                                          .timeout_ms = 5000});
    pc.env.connections = pc.mounter.get();
    pc.env.get_env = [](const std::string&) { return std::nullopt; };
    auto connected = transport::ConnectSMB(kShared, "", "root", kPassword, pc.env);
    ASSERT_TRUE(connected) << connected.error().message();
    pc.folder = connected->native_path;
    ASSERT_EQ(pc.folder.find(dir_->path() + "/mnt-" + name), 0u) << pc.folder;
    // Both PCs live in this process, whose share table holds one mount per share:
    // each maps the repository to its own mount (the probe included).
    pc.env.native_path = [&pc, kShared](std::string_view path) -> Result<std::string> {
      if (!path.starts_with(kShared)) return platform::NativePath(path);
      std::string rest(path.substr(std::string_view(kShared).size()));
      for (char& c : rest) c = c == '\\' ? '/' : c;
      return pc.folder + rest;
    };

    const std::string data = dir_->path() + "/data-" + name;
    ASSERT_TRUE(MakeDirs(data, 0700));
    appdata::Paths paths = paths_;
    ::setenv(appdata::kDataDirEnv, data.c_str(), 1);
    paths = appdata::Resolve();
    config::Settings first = config::Defaults();
    first.Connection.Path = "C:\\Unused";
    first.SourcePaths = std::vector<std::string>{"C:\\"};
    ASSERT_TRUE(config::Save(paths.Settings, first));
    scheduler::Options o;
    o.runner = [](job::Manager& m, job::RunArgs) { m.Finish("gen-1", 0, std::nullopt); };
    o.delegates.start_backup = [&pc, &meet](scheduler::Scheduler& s, const std::string& trigger,
                                            const std::string& password) {
      scheduler::StartOptions so;
      so.env = &pc.env;
      // Each PC reaches the repository through its own mount; the first time, both
      // wait for each other right before they look for the repository key.
      so.native_path = [&pc, &meet](std::string_view path) -> Result<std::string> {
        if (!pc.arrived.exchange(true)) meet();
        return pc.env.native_path(path);
      };
      return scheduler::StartBackup(s, trigger, password, so);
    };
    auto built = scheduler::Scheduler::NewWithLog(logx::Logger(), paths, std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    pc.sched = std::move(*built);

    config::Settings settings = pc.sched->Get();
    settings.Connection.Backend = "smb";
    settings.Connection.Path = kShared;
    settings.Connection.Username = "root";
    ipc::Request save;
    save.Type = "SaveSettings";
    save.Settings = settings;
    save.Password = kPassword;
    ASSERT_TRUE(scheduler::SaveWithAuthorization(*pc.sched, true, save).OK);
    scheduler::ConnectionTestOptions test;
    test.probe_smb = [&pc](std::string_view path, std::string_view domain, std::string_view user,
                           std::string_view password) {
      return transport::ProbeSMB(path, domain, user, password, pc.env);
    };
    ASSERT_TRUE(scheduler::TestConnection(*pc.sched, test).OK);
  }
  ::setenv(appdata::kDataDirEnv, paths_.Root.c_str(), 1);
  // The repository is there, without keys: both starts then reach the key at the
  // same pace, rather than one waiting for the other's repository.json first.
  ASSERT_TRUE(repository::Init(pcs[0].folder, repository::kWriteModeAppendOnly));

  ipc::Response replies[2];
  {
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      // The share probes of the two starts name their files by the millisecond:
      // the starts set out apart and meet before the keys.
      starts.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
        replies[i] = pcs[i].sched->Start("manual", "pass-word-1");
      });
    }
    for (std::thread& t : starts) t.join();
  }
  ASSERT_EQ(met, 2) << replies[0].Error << " / " << replies[1].Error;
  const int loser = replies[0].Type == "BackupAccepted" ? 1 : 0;
  ASSERT_EQ(replies[1 - loser].Type, "BackupAccepted") << replies[1 - loser].Error;
  const ipc::Response& lost = replies[loser];
  ASSERT_EQ(lost.Type, "Error") << "both starts were accepted: the race was not run";
  EXPECT_EQ(lost.Error.find(dir_->path()), std::string::npos) << lost.Error;
  EXPECT_EQ(lost.Error.find('/'), std::string::npos) << lost.Error;
  EXPECT_THAT(lost.Error,
              ::testing::HasSubstr(std::string(kShared) + "\\encryption\\repository-key.json"));
  const std::string key_file = server_->share_path() + "/pcs/encryption/repository-key.json";
  const std::string written = ReadText(key_file);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto wait_idle = [&](PC& pc) {
    kv::testing::WaitUntil([&] { return !pc.sched->jobs().Status(false).JobRunning; },
                           give_up - std::chrono::steady_clock::now(),
                           std::chrono::milliseconds(20));
  };
  wait_idle(pcs[1 - loser]);
  const ipc::Response again = pcs[loser].sched->Start("manual", "pass-word-1");
  EXPECT_EQ(again.Type, "BackupAccepted") << again.Error;
  EXPECT_EQ(ReadText(key_file), written);
  for (PC& pc : pcs) {
    wait_idle(pc);
    pc.sched.reset();
    (void)pc.mounter->CancelConnection2(u"\\\\127.0.0.1", 0, true);
  }
}

}  // namespace
}  // namespace kv
