/*
 * Runs TestConnection against a real Scheduler with the outside world replaced: the local probe
 * works in a test environment that maps drive D: to a temporary folder, and the SMB probe is a
 * hook that records its arguments and returns a chosen result. Tests adjust the live settings or
 * the secret files, call Test, then compare reply, memory and settings.json. The flags are often
 * set opposite to the expected outcome first, so that an untouched value fails the test.
 */
#include "internal/scheduler/test_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/file.h"
#include "internal/logx/logger.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_support.h"
#include "internal/secret/secret.h"
#include "internal/transport/testing_env.h"

namespace kv::scheduler {
namespace {

// A failed read gives the error in angle brackets, which cannot be taken for the expected content.
std::string ReadText(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return "<" + bytes.error().message() + ">";
  return std::string(bytes->begin(), bytes->end());
}

// Owns copies of the arguments: the hook receives views, and the password behind one of them is
// wiped when the probe is over.
struct SMBCall {
  std::string path, domain, user, password;
};

class TestConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testing::PathsAt(dir_.path());
    // Written before the scheduler is constructed, which loads it; the default destination is a
    // local folder on drive D:.
    ASSERT_TRUE(config::Save(paths_.Settings, testing::ValidSettings()));
    auto log = logx::Init(paths_.Logs, "vigil", "debug", clock_);
    ASSERT_TRUE(log);
    log_file_ = std::move(log->file);
    Options o;
    o.clock = &clock_;
    o.account_name = [] { return Result<std::string>(std::string("HOST\\svc")); };
    auto s = Scheduler::NewWithLog(log->logger, paths_, std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    sched_ = std::move(*s);
    options_.env = &te_.env;
    options_.protect = protect_.get();
    // Captures this, so the recorded calls and the chosen error are read from the fixture at call
    // time, and a test can change the outcome between two probes.
    options_.probe_smb = [this](std::string_view path, std::string_view domain,
                                std::string_view user, std::string_view password) {
      smb_calls_.push_back(
          {std::string(path), std::string(domain), std::string(user), std::string(password)});
      return smb_error_ ? Result<>(*smb_error_) : Result<>();
    };
  }

  // Points the stored settings at an SMB share whose password is said to be stored.
  void UseSMB() {
    config::Connection& c = sched_->settings_locked().Connection;
    c.Backend = "smb";
    c.Path = "\\\\srv\\share\\backup";
    c.Domain = "DOM";
    c.Username = "backup-user";
    c.PasswordConfigured = true;
    c.ConnectionOK = true;
  }

  void StoreSecret(const std::string& password) {
    secret::ConnectionSecret c;
    c.profile_id = "default";
    c.username = "backup-user";
    c.password = password;
    ASSERT_TRUE(secret::Save(paths_.MasterKey, paths_.Secret, c, *protect_));
  }

  ipc::Response Test() { return TestConnection(*sched_, options_); }

  // The reply carries the stored settings, which settings.json holds too.
  void ExpectStored(const ipc::Response& reply) {
    ASSERT_TRUE(reply.Settings);
    EXPECT_EQ(*reply.Settings, sched_->Get());
    auto on_disk = config::Load(paths_.Settings);
    ASSERT_TRUE(on_disk) << on_disk.error().message();
    EXPECT_EQ(on_disk->Connection, reply.Settings->Connection);
  }

  kv::testing::TempDir dir_;
  transport::testing::TestEnv te_;  // drive D: and the probe's clock
  appdata::Paths paths_;
  FakeClock clock_{Time::FromUnix(1767225600)};
  logx::LogFile log_file_;
  // Uses dir_ in its initializer and so has to be declared after it; the scheduler and the options
  // that refer to it come later.
  std::unique_ptr<platform::MachineProtect> protect_ =
      platform::NewLinuxMachineProtect({dir_.Join("etc/machine.key"), nullptr});
  std::unique_ptr<Scheduler> sched_;
  ConnectionTestOptions options_;
  std::vector<SMBCall> smb_calls_;
  std::optional<Error> smb_error_;
};

TEST_F(TestConnectionTest, LocalDestinationGetsAProbeFile) {
  ipc::Response reply = Test();
  EXPECT_EQ(reply.Type, "ConnectionTestResult");
  EXPECT_TRUE(reply.OK);
  EXPECT_EQ(reply.Message, "接続OK");
  // The time in the file name comes from the clock of the test environment, not from clock_, which
  // stands at 2026-01-01. The path shows the mapping: D:\Backup becomes Backup under the folder
  // "d".
  const std::string probe =
      te_.dir.Join("d") + "/Backup/.tmp/.kelvora_conn_probe.20250102T030405.123Z";
  EXPECT_EQ(ReadText(probe), "probe");
  EXPECT_TRUE(sched_->Get().Connection.ConnectionOK);
  ExpectStored(reply);
  // The SMB hook is set in each test, so an empty list proves that the local branch was taken.
  EXPECT_TRUE(smb_calls_.empty());
}

TEST_F(TestConnectionTest, LocalProbeFailureIsTheMessage) {
  std::filesystem::create_directories(te_.dir.Join("d"));
  std::ofstream(te_.dir.Join("d") + "/Backup") << "a file, not a folder";
  sched_->settings_locked().Connection.ConnectionOK = true;
  ipc::Response reply = Test();
  EXPECT_EQ(reply.Type, "ConnectionTestResult");
  EXPECT_FALSE(reply.OK);
  EXPECT_TRUE(reply.Message.starts_with("create probe directory D:\\Backup\\.tmp: "))
      << reply.Message;
  EXPECT_FALSE(sched_->Get().Connection.ConnectionOK);
  ExpectStored(reply);
}

TEST_F(TestConnectionTest, SMBProbesWithTheStoredCredential) {
  struct Case {
    const char* name;
    std::optional<Error> probe_error;
    bool want_ok;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {"passes", std::nullopt, true, "接続OK"},
      {"logon refused", Error("認証に失敗しました。ユーザー名とパスワードを確認してください"),
       false, "認証に失敗しました。ユーザー名とパスワードを確認してください"},
  };
  // One setup serves both cases: the first leaves connection_ok true, which the second must turn
  // to false.
  UseSMB();
  StoreSecret("st0red-Share-pw");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that the count below refers to a single probe.
    smb_calls_.clear();
    smb_error_ = c.probe_error;
    ipc::Response reply = Test();
    EXPECT_EQ(reply.Type, "ConnectionTestResult");
    EXPECT_EQ(reply.OK, c.want_ok);
    EXPECT_EQ(reply.Message, c.want_message);
    ASSERT_EQ(smb_calls_.size(), 1u);
    EXPECT_EQ(smb_calls_[0].path, "\\\\srv\\share\\backup");
    EXPECT_EQ(smb_calls_[0].domain, "DOM");
    EXPECT_EQ(smb_calls_[0].user, "backup-user");
    EXPECT_EQ(smb_calls_[0].password, "st0red-Share-pw");
    EXPECT_EQ(sched_->Get().Connection.ConnectionOK, c.want_ok);
    // A refused logon does not mean that the stored password is unreadable, so password_configured
    // stays true in both cases.
    EXPECT_TRUE(sched_->Get().Connection.PasswordConfigured);
    ExpectStored(reply);
  }
  // Looked at after both cases, because the refused one also writes a warning to the log.
  for (const std::string& file : {paths_.Settings, paths_.Logs + "/vigil.log"}) {
    EXPECT_EQ(ReadText(file).find("st0red-Share-pw"), std::string::npos) << file;
  }
}

// A credential that is missing, malformed or undecryptable goes, and the user is
// asked to enter it again; the share is not tried.
TEST_F(TestConnectionTest, UnreadableCredentialAsksForItAgain) {
  // An empty blob means that no file is written. This works in the first case because nothing has
  // stored a secret yet.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no secret file", ""},
      {"malformed", "junk"},
      {"wrong magic", std::string(40, 'x')},
  };
  UseSMB();
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    // The previous case cleared the flag; without setting it again, the check below would pass
    // with no work done.
    sched_->settings_locked().Connection.PasswordConfigured = true;
    if (!blob.empty()) std::ofstream(paths_.Secret, std::ios::binary) << blob;
    ipc::Response reply = Test();
    EXPECT_EQ(reply.Type, "ConnectionTestResult");
    EXPECT_FALSE(reply.OK);
    EXPECT_EQ(
        reply.Message,
        "保存済みパスワードを読めません。保存先タブの「接続」から資格情報を再入力してください");
    EXPECT_FALSE(std::filesystem::exists(paths_.Secret));
    EXPECT_FALSE(sched_->Get().Connection.PasswordConfigured);
    EXPECT_FALSE(sched_->Get().Connection.ConnectionOK);
    ExpectStored(reply);
  }
  EXPECT_TRUE(smb_calls_.empty());
}

// Another loading failure (here a damaged master key) is the test's failure with its
// own text, and the secret file stays.
TEST_F(TestConnectionTest, OtherCredentialFailuresKeepTheFile) {
  UseSMB();
  StoreSecret("pw");
  // Only the master key is damaged; the secret file is intact and could be opened again if the key
  // came back.
  std::ofstream(paths_.MasterKey, std::ios::binary | std::ios::trunc) << "damaged";
  auto want = secret::Load(paths_.MasterKey, paths_.Secret, *protect_);
  ASSERT_FALSE(want);
  // Confirms that the damage falls in the class that must keep the file; otherwise this test would
  // repeat the previous one.
  ASSERT_FALSE(secret::IsPasswordError(want.error()));
  ipc::Response reply = Test();
  EXPECT_FALSE(reply.OK);
  EXPECT_EQ(reply.Message, want.error().message());
  EXPECT_TRUE(std::filesystem::exists(paths_.Secret));
  // Since the credential may still be good, only connection_ok drops to false.
  EXPECT_TRUE(sched_->Get().Connection.PasswordConfigured);
  EXPECT_FALSE(sched_->Get().Connection.ConnectionOK);
  EXPECT_TRUE(smb_calls_.empty());
}

TEST_F(TestConnectionTest, UnwritableSettingsIsAnErrorButTheFlagsStay) {
  std::filesystem::remove(paths_.Settings);
  // A folder with an entry in it cannot be replaced by a file, so the save fails while the local
  // probe still succeeds.
  std::filesystem::create_directories(paths_.Settings + "/x");
  ipc::Response reply = Test();
  EXPECT_EQ(reply.Type, "Error");
  // The reply is not OK although the probe passed, because the outcome could not be saved; memory
  // keeps the result of the probe.
  EXPECT_FALSE(reply.OK);
  EXPECT_FALSE(reply.Error.empty());
  EXPECT_TRUE(sched_->Get().Connection.ConnectionOK);
}

}  // namespace
}  // namespace kv::scheduler
