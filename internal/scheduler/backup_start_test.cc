// The backup start and the encryption status over real repository, key and
// registration files in a temporary folder; D: is a folder of the test, and the
// job runner only records what it was handed.
#include "internal/scheduler/backup_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/config/file.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/identity/identity.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/smb/testing/fake_net_connection.h"
#include "internal/recovery/recovery.h"
#include "internal/repocrypto/repository_key.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/info.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_connection.h"
#include "internal/scheduler/test_support.h"
#include "internal/secret/secret.h"

namespace kv::scheduler {
namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// "ok", or the reply's type and error text.
std::string Outcome(const ipc::Response& r) {
  return r.OK ? std::string("ok") : r.Type + ": " + r.Error;
}

// One PC: its own data directory and scheduler, the shared destination D:\Repo.
struct PC {
  appdata::Paths paths;
  std::unique_ptr<Scheduler> sched;
  std::mutex mu;
  std::vector<job::RunArgs> runs;  // what each accepted job was handed
};

class BackupStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.letters.push_back({.letter = 'D', .root = dir_.Join("d")});
    std::filesystem::create_directories(dir_.Join("d"));
    installation_ = dir_.Join("installation.json");
    std::string escrow(32, '\x11');
    std::ofstream(installation_) << R"({"EscrowPublicKey": ")" << Base64Encode(AsBytes(escrow))
                                 << R"(", "RepositoryKeyWrapMaterial": ")" << std::string(32, 'w')
                                 << "\"}";
    ::chmod(installation_.c_str(), 0600);
    options_.protect = protect_.get();
    options_.installation_file = installation_;
    options_.host_name = [] { return Result<std::string>(std::string("pc1")); };
    options_.native_path = [this](std::string_view p) { return platform::NativePath(p, machine_); };
  }

  // A PC whose settings name D:\Repo, tested (connection_ok) unless said otherwise.
  std::unique_ptr<PC> MakePC(const std::string& name, bool tested = true) {
    auto pc = std::make_unique<PC>();
    pc->paths = testing::PathsAt(dir_.Join(name));
    config::Settings s = testing::ValidSettings();
    s.Connection.Path = "D:\\Repo";
    s.Connection.ConnectionOK = tested;
    s.Schedule.ActivatedAt = "2026-01-02T03:04:05Z";
    EXPECT_TRUE(config::Save(pc->paths.Settings, s));
    Options o;
    o.clock = &clock_;
    PC* raw = pc.get();
    o.runner = [raw](job::Manager& m, job::RunArgs args) {
      {
        std::lock_guard lock(raw->mu);
        raw->runs.push_back(std::move(args));
      }
      m.Finish("gen", 0, std::nullopt);
    };
    o.delegates.start_backup = [this](Scheduler& s, const std::string& trigger,
                                      const std::string& password) {
      return StartBackup(s, trigger, password, options_);
    };
    auto built = Scheduler::NewWithLog(logx::Logger(), pc->paths, std::move(o));
    EXPECT_TRUE(built) << built.error().message();
    if (built) pc->sched = std::move(*built);
    return pc;
  }

  // A start through the scheduler (command lock), waiting for the job to end.
  ipc::Response Start(PC& pc, const std::string& trigger, const std::string& password) {
    ipc::Response r = pc.sched->Start(trigger, password);
    if (r.OK) WaitIdle(pc);
    return r;
  }

  static void WaitIdle(PC& pc) {
    while (pc.sched->jobs().Status(false).JobRunning) std::this_thread::yield();
  }

  std::string Repo() const { return dir_.Join("d/Repo"); }
  std::string RepositoryID() const {
    auto info = repository::LoadInfo(Repo());
    return info ? info->RepositoryID : "";
  }
  static std::string MachineID(PC& pc) { return *identity::Ensure(pc.paths.MachineID); }
  Result<repocrypto::Keys> Registered(PC& pc) {
    return encryptionstore::Load(pc.paths.Root, RepositoryID(), MachineID(pc), *protect_);
  }

  platform::testing::TempDir dir_;
  platform::MachineDescription machine_;
  std::string installation_;
  FakeClock clock_{Time::FromUnix(1767225600)};
  std::unique_ptr<platform::MachineProtect> protect_ =
      platform::NewLinuxMachineProtect({dir_.Join("machine.key"), nullptr});
  StartOptions options_;
};

// First use of the repository by this PC, by trigger and password.
TEST_F(BackupStartTest, FirstUse) {
  struct Case {
    const char* name;
    std::string trigger, password;
    std::string error;  // empty: accepted
    bool protected_slot;
  };
  const std::vector<Case> cases = {
      {"manual without password", "manual", "", "", false},
      {"manual with password", "manual", "correct horse", "", true},
      {"scheduled never creates a slot", "schedule", "",
       "バックアップパスワードが未登録です。Kelvoraの画面から初回登録を行ってください", false},
      {"short password", "manual", "1234567", "バックアップパスワードは8文字以上必要です", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Repo());
    auto pc = MakePC(c.name);
    const ipc::Response r = Start(*pc, c.trigger, c.password);
    const std::string id = MachineID(*pc);
    const std::string slot_dir = Repo() + "/machines/" + id + "/encryption";
    if (!c.error.empty()) {
      EXPECT_EQ(Outcome(r), std::string("Error: ") + c.error);
      EXPECT_TRUE(Exists(Repo() + "/repository.json"));  // opening the repository made it
      EXPECT_FALSE(repocrypto::Load(Repo(), id));
      EXPECT_FALSE(Exists(repocrypto::RepositoryKeyPath(Repo())));
      EXPECT_TRUE(pc->runs.empty());
      continue;
    }
    EXPECT_EQ(r.Type, "BackupAccepted");
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Message, "backup started");
    auto slot = repocrypto::Load(Repo(), id);
    ASSERT_TRUE(slot) << slot.error().message();
    EXPECT_EQ(slot->RequiresPassword(), c.protected_slot);
    auto keys = Registered(*pc);
    ASSERT_TRUE(keys) << keys.error().message();
    auto repo_key =
        repocrypto::LoadRepositoryKey(Repo(), *repocrypto::LoadInstallationSettings(installation_));
    ASSERT_TRUE(repo_key) << repo_key.error().message();
    EXPECT_EQ(repo_key->key, keys->Repository);
    EXPECT_TRUE(recovery::Load(Repo(), id));
    EXPECT_TRUE(Exists(recovery::InfoPath(Repo(), id)));
    ASSERT_EQ(pc->runs.size(), 1u);
    const job::RunArgs& run = pc->runs[0];
    EXPECT_EQ(run.MachineID, id);
    EXPECT_EQ(run.Trigger, c.trigger);
    EXPECT_FALSE(run.Auth.has_value());
    const repocrypto::Key32 object = repocrypto::ObjectKey(keys->Repository);
    const repocrypto::Key32 metadata = repocrypto::MetadataKey(keys->Machine);
    EXPECT_EQ(Bytes(run.ObjectKey.view().begin(), run.ObjectKey.view().end()),
              Bytes(object.begin(), object.end()));
    EXPECT_EQ(Bytes(run.MetadataKey.view().begin(), run.MetadataKey.view().end()),
              Bytes(metadata.begin(), metadata.end()));
    EXPECT_EQ(run.Settings.Connection.Path, "D:\\Repo");
  }
}

// A protected slot whose registration is gone: an empty password is refused, a
// wrong one fails to unlock, the right one registers again; a registered PC then
// ignores whatever password comes.
TEST_F(BackupStartTest, ProtectedSlotReRegisters) {
  auto pc = MakePC("pc");
  ASSERT_TRUE(Start(*pc, "manual", "correct horse").OK);
  auto first = Registered(*pc);
  ASSERT_TRUE(first);
  auto path = encryptionstore::Path(pc->paths.Root, RepositoryID(), MachineID(*pc));
  ASSERT_TRUE(path);
  std::filesystem::remove(*path);
  // The repository key file goes too: it is written again from the unlocked keys.
  std::filesystem::remove(repocrypto::RepositoryKeyPath(Repo()));

  EXPECT_EQ(Outcome(Start(*pc, "manual", "")),
            std::string("Error: ") + "バックアップパスワードを入力してこのPCへ再登録してください");
  EXPECT_EQ(Outcome(Start(*pc, "schedule", "")),
            std::string("Error: ") + "バックアップパスワードを入力してこのPCへ再登録してください");
  EXPECT_EQ(Outcome(Start(*pc, "manual", "wrong horse")),
            std::string("Error: ") + "バックアップパスワードが正しくありません");
  EXPECT_FALSE(Exists(*path));
  ASSERT_TRUE(Start(*pc, "manual", "correct horse").OK);
  auto again = Registered(*pc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Repository, first->Repository);
  EXPECT_EQ(again->Machine, first->Machine);
  EXPECT_TRUE(Exists(repocrypto::RepositoryKeyPath(Repo())));

  EXPECT_TRUE(Start(*pc, "manual", "wrong horse").OK);
  EXPECT_TRUE(Start(*pc, "schedule", "").OK);
  EXPECT_EQ(pc->runs.size(), 4u);
}

// An unprotected slot without registration is unlocked without a password; a
// password given for it is wrong.
TEST_F(BackupStartTest, UnprotectedSlotReRegistersWithoutPassword) {
  auto pc = MakePC("pc");
  ASSERT_TRUE(Start(*pc, "manual", "").OK);
  std::filesystem::remove(*encryptionstore::Path(pc->paths.Root, RepositoryID(), MachineID(*pc)));
  EXPECT_EQ(Outcome(Start(*pc, "manual", "some password")),
            std::string("Error: ") + "バックアップパスワードが正しくありません");
  EXPECT_TRUE(Start(*pc, "schedule", "").OK);
  EXPECT_TRUE(Registered(*pc));
}

// A second PC's slot wraps the repository key that the first wrote; the key file
// stays as it was.
TEST_F(BackupStartTest, SecondPCSharesTheRepositoryKey) {
  auto a = MakePC("a");
  ASSERT_TRUE(Start(*a, "manual", "").OK);
  std::ifstream key_file(repocrypto::RepositoryKeyPath(Repo()));
  const std::string before((std::istreambuf_iterator<char>(key_file)), {});
  auto b = MakePC("b");
  ASSERT_TRUE(Start(*b, "manual", "b password").OK);
  EXPECT_NE(MachineID(*a), MachineID(*b));
  EXPECT_EQ(Registered(*b)->Repository, Registered(*a)->Repository);
  EXPECT_NE(Registered(*b)->Machine, Registered(*a)->Machine);
  std::ifstream again(repocrypto::RepositoryKeyPath(Repo()));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

// The checks before any key work, in order, and the job manager's refusal after it.
TEST_F(BackupStartTest, RefusalsBeforeAndAfterThePreparation) {
  auto untested = MakePC("untested", false);
  EXPECT_EQ(Outcome(Start(*untested, "manual", "")),
            std::string("Error: ") +
                "保存先への接続確認が必要です。保存先タブで「接続」を実行してください");
  EXPECT_FALSE(Exists(Repo()));

  auto pc = MakePC("pc");
  std::ofstream(pc->paths.RestorePending) << "";
  EXPECT_EQ(Outcome(Start(*pc, "manual", "")),
            std::string("Error: ") + "restore_pending: resume backup first");
  std::filesystem::remove(pc->paths.RestorePending);

  {
    std::unique_lock busy(pc->sched->command_mutex());
    const ipc::Response r = pc->sched->Start("manual", "");
    EXPECT_EQ(r.Type, "CommandBusy");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "コマンドのテスト実行中です");
  }

  // A job that runs: the preparation happens, then the manager refuses.
  auto blocked = MakePC("blocked");
  std::latch release(1);
  const std::uint8_t key[32] = {};
  Options o;
  o.clock = &clock_;
  o.runner = [&release](job::Manager& m, job::RunArgs) {
    release.wait();
    m.Finish("", 0, std::nullopt);
  };
  o.delegates.start_backup = [this](Scheduler& s, const std::string& trigger,
                                    const std::string& password) {
    return StartBackup(s, trigger, password, options_);
  };
  auto holding = Scheduler::NewWithLog(logx::Logger(), blocked->paths, std::move(o));
  ASSERT_TRUE(holding);
  ASSERT_TRUE((*holding)->jobs().Start("m", nullptr, "manual", key, testing::ValidSettings(), key));
  EXPECT_EQ(Outcome((*holding)->Start("manual", "")),
            std::string("Error: ") + "backup is already running");
  EXPECT_TRUE(repocrypto::Load(Repo(), MachineID(*blocked)));  // prepared all the same
  release.count_down();
}

// A manual start whose preparation outlasted its client's wait hands no job over;
// a scheduled one has no client waiting.
TEST_F(BackupStartTest, ManualStartPastItsReplyBudgetStartsNoJob) {
  options_.reply_budget = std::chrono::seconds(-1);
  auto pc = MakePC("pc");
  EXPECT_EQ(Outcome(Start(*pc, "manual", "")),
            std::string("Error: ") + "backup start took too long; the backup was not started");
  EXPECT_TRUE(pc->runs.empty());
  EXPECT_TRUE(Registered(*pc));  // the preparation stays for the next start
  EXPECT_EQ(Outcome(Start(*pc, "schedule", "")), "ok");
  EXPECT_EQ(pc->runs.size(), 1u);
}

// A clock whose sleeps pass at once.
class SkippingClock final : public Clock {
 public:
  Time Now() override { return fake.Now(); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    fake.Advance(d);
    return true;
  }
  FakeClock fake;
};

// A share that keeps failing with a transient error: the probe and the connect of
// the key preparation retry, but together end within the start's SMB budget, so
// that the client's 120-second wait hears the answer. (Each alone would retry
// for 60 seconds after its first failure.)
TEST_F(BackupStartTest, SMBRetriesEndWithinTheBudget) {
  auto pc = MakePC("pc");
  std::filesystem::create_directories(dir_.Join("share/pc1"));
  {
    std::unique_lock lock(pc->sched->settings_mutex());
    config::Settings& s = pc->sched->settings_locked();
    s.Connection.Backend = "smb";
    s.Connection.Path = "\\\\nas\\share\\pc1";
    s.Connection.Username = "u";
  }
  secret::ConnectionSecret credential;
  credential.profile_id = "default";
  credential.username = "u";
  credential.password = "share password";
  ASSERT_TRUE(secret::Save(pc->paths.MasterKey, pc->paths.Secret, credential, *protect_));

  platform::testing::FakeNetConnections connections;
  connections.MapShare("\\\\nas\\share", dir_.Join("share"));
  // The probe connects after 50 s of transient failures; the key preparation's
  // connect then meets only transient failures.
  std::vector<std::uint32_t> codes(17, platform::ERROR_BAD_NETPATH);
  codes.push_back(0);
  connections.Script(codes, platform::ERROR_BAD_NETPATH);
  SkippingClock clock;
  transport::Env env;
  env.connections = &connections;
  env.clock = &clock;
  env.get_env = [](const std::string&) { return std::nullopt; };
  options_.env = &env;
  options_.native_path = [](std::string_view p) { return platform::NativePath(p); };

  const Time t0 = clock.Now();
  const ipc::Response r = Start(*pc, "manual", "");
  EXPECT_EQ(Outcome(r), "Error: ネットワークに一時接続できません。再接続してください");
  EXPECT_GT(clock.Now() - t0, std::chrono::seconds(60));  // the connect did retry
  EXPECT_LE(clock.Now() - t0, options_.smb_budget);
  EXPECT_TRUE(pc->runs.empty());
  platform::UnregisterShare("\\\\nas\\share");
}

// An SMB destination whose stored credential is missing: refused with the re-enter
// text, both flags off in settings.json, and the next start stops at the test.
TEST_F(BackupStartTest, UnusableStoredCredentialTurnsTheFlagsOff) {
  auto pc = MakePC("pc");
  {
    std::unique_lock lock(pc->sched->settings_mutex());
    config::Settings& s = pc->sched->settings_locked();
    s.Connection.Backend = "smb";
    s.Connection.Path = "\\\\nas\\share";
    s.Connection.PasswordConfigured = true;
  }
  std::filesystem::create_directories(pc->paths.Root);
  std::ofstream(pc->paths.Secret) << "garbage";
  EXPECT_EQ(Outcome(Start(*pc, "manual", "")), std::string("Error: ") + kStoredPasswordUnreadable);
  EXPECT_FALSE(Exists(pc->paths.Secret));
  auto saved = config::Load(pc->paths.Settings);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->Connection.PasswordConfigured);
  EXPECT_FALSE(saved->Connection.ConnectionOK);
  EXPECT_EQ(Outcome(Start(*pc, "manual", "")),
            std::string("Error: ") +
                "保存先への接続確認が必要です。保存先タブで「接続」を実行してください");
}

TEST_F(BackupStartTest, EncryptionStatusFlags) {
  auto nowhere = MakePC("nowhere");
  {
    std::unique_lock lock(nowhere->sched->settings_mutex());
    nowhere->sched->settings_locked().Connection.Path = "Q:\\Backup";  // no such drive
  }
  const ipc::Response no_drive = EncryptionStatus(*nowhere->sched, options_);
  EXPECT_TRUE(no_drive.OK) << no_drive.Error;
  EXPECT_FALSE(no_drive.RepositoryEncrypted);

  auto a = MakePC("a");
  const ipc::Response none = EncryptionStatus(*a->sched, options_);
  EXPECT_EQ(none.Type, "EncryptionStatus");
  EXPECT_TRUE(none.OK);
  EXPECT_FALSE(none.EncryptionConfigured);
  EXPECT_FALSE(none.RepositoryEncrypted);

  ASSERT_TRUE(Start(*a, "manual", "").OK);
  const ipc::Response both = EncryptionStatus(*a->sched, options_);
  EXPECT_TRUE(both.OK);
  EXPECT_TRUE(both.EncryptionConfigured);
  EXPECT_TRUE(both.RepositoryEncrypted);

  // Another PC sees an encrypted repository in which it has no registration, also
  // when the repository key file is gone (the slots still tell).
  auto b = MakePC("b");
  std::filesystem::remove(repocrypto::RepositoryKeyPath(Repo()));
  const ipc::Response other = EncryptionStatus(*b->sched, options_);
  EXPECT_TRUE(other.OK) << other.Error;
  EXPECT_FALSE(other.EncryptionConfigured);
  EXPECT_TRUE(other.RepositoryEncrypted);
}

}  // namespace
}  // namespace kv::scheduler
