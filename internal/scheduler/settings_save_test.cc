/*
 * Drives SaveSettings requests through the authorization entry points against a real Scheduler on
 * a temporary data directory. Each test builds a request from a settings copy, sends it through
 * Save, then compares up to four places: the reply, the scheduler's memory, settings.json and the
 * secret file. SetUp writes valid settings before the scheduler starts, because the scheduler
 * loads them at construction, and the commands store is replaced by a recording hook that can be
 * told to fail. Refusals and failures are checked by comparing file text and memory with snapshots
 * taken before the request.
 */
#include "internal/scheduler/settings_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time.h"
#include "internal/config/file.h"
#include "internal/logx/logger.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_support.h"
#include "internal/secret/secret.h"

namespace kv::scheduler {
namespace {

// A read failure comes back as its message in angle brackets, so a missing file shows up in the
// assertion output instead of looking like an empty one.
std::string ReadText(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return "<" + bytes.error().message() + ">";
  return std::string(bytes->begin(), bytes->end());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class SettingsSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testing::PathsAt(dir_.path());
    stored_ = testing::ValidSettings();
    // A parsable activation time is kept by start-up, so later tests can compare against this
    // exact text; with an empty one, start-up would choose a time itself.
    stored_.Schedule.ActivatedAt = "2026-01-02T03:04:05Z";
    stored_.Connection.ConnectionOK = true;
    // Must precede NewWithLog below: the scheduler takes its settings from this file when it is
    // constructed.
    ASSERT_TRUE(config::Save(paths_.Settings, stored_));
    auto log = logx::Init(paths_.Logs, "vigil", "debug", clock_);
    ASSERT_TRUE(log);
    // The open log file moves into the fixture so that it outlives SetUp; the scheduler keeps
    // logging to it during the test.
    log_file_ = std::move(log->file);
    Options o;
    o.clock = &clock_;
    o.account_name = [] { return Result<std::string>(std::string("HOST\\svc")); };
    auto s = Scheduler::NewWithLog(log->logger, paths_, std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    sched_ = std::move(*s);
    // Snapshot of memory taken after construction, so that a refused save can be checked with one
    // equality.
    initial_ = sched_->Get();
    options_.protect = protect_.get();
    // Records the call before returning the injected error, so a failing store still counts as
    // reached: the failure test sees one entry, not zero.
    options_.save_commands = [this](const std::string& data_dir, const Commands& commands) {
      EXPECT_EQ(data_dir, paths_.Root);
      commands_saved_.push_back(commands);
      return commands_error_ ? Result<>(*commands_error_) : Result<>();
    };
  }

  // A request that sends `settings` as SaveSettings.
  static ipc::Request Req(const config::Settings& settings, std::string password = "",
                          bool provided = false) {
    // Password and PasswordProvided travel separately because an empty password has two meanings:
    // with the flag false the stored one is kept, with the flag true it is replaced by an empty
    // one.
    ipc::Request r;
    r.IPCVersion = 1;
    r.Type = "SaveSettings";
    r.Settings = settings;
    r.Password = std::move(password);
    r.PasswordProvided = provided;
    return r;
  }

  // Unprivileged unless the test says otherwise, so a test that is not about privilege passes true
  // to get past the authorization rules.
  ipc::Response Save(const ipc::Request& r, bool privileged = false) {
    return SaveWithAuthorization(*sched_, privileged, r, options_);
  }

  // Writes the secret file only; password_configured in the scheduler's settings stays as it was.
  // ASSERT_TRUE leaves just this helper on failure, and the calling test runs on.
  void StoreSecret(const std::string& password) {
    secret::ConnectionSecret c;
    c.profile_id = "default";
    c.username = "old";
    c.password = password;
    ASSERT_TRUE(secret::Save(paths_.MasterKey, paths_.Secret, c, *protect_));
  }

  // The bracketed error keeps a missing credential apart from a stored empty password: the first
  // gives "<...>", the second gives "".
  std::string StoredPassword() {
    auto c = secret::Load(paths_.MasterKey, paths_.Secret, *protect_);
    return c ? c->password : "<" + c.error().message() + ">";
  }

  // Declared first because the initializer of protect_ builds its key path from it, and so that
  // the directory is destroyed last.
  kv::testing::TempDir dir_;
  appdata::Paths paths_;
  config::Settings stored_;
  config::Settings initial_;  // as the scheduler holds it after start-up
  FakeClock clock_{Time::FromUnix(1767225600, 123456000)};  // 2026-01-01T00:00:00.123456Z
  logx::LogFile log_file_;
  std::unique_ptr<platform::MachineProtect> protect_ =
      platform::NewLinuxMachineProtect({dir_.Join("etc/machine.key"), nullptr});
  // Members are destroyed in reverse order, so the scheduler goes before the clock and log file
  // declared above it, both of which it uses.
  std::unique_ptr<Scheduler> sched_;
  SaveSettingsOptions options_;
  std::vector<Commands> commands_saved_;
  // While set, the commands hook returns this error; empty means the hook succeeds.
  std::optional<Error> commands_error_;
};

TEST_F(SettingsSaveTest, NoSettingsIsRefused) {
  ipc::Request r = Req(stored_);
  // Sent as privileged, so the missing settings are what stops the request, not the client's
  // rights.
  r.Settings.reset();
  const std::string before = ReadText(paths_.Settings);
  ipc::Response reply = Save(r, true);
  EXPECT_EQ(reply.Type, "Error");
  EXPECT_EQ(reply.Error, "settings are required");
  EXPECT_EQ(ReadText(paths_.Settings), before);
}

// The stored credential and password_configured for each way of sending a password;
// the password reaches neither settings.json nor the service log.
TEST_F(SettingsSaveTest, PasswordKeptChangedOrCleared) {
  struct Case {
    const char* name;
    std::string password;
    bool provided;
    bool client_configured;  // what the client claims; ignored either way
    std::string want_stored;
    bool want_configured;
  };
  // The two "kept" cases must stay first. They expect connection_ok to remain true, which holds
  // from SetUp until a case sends a password; nothing in the loop sets it back to true. "cleared"
  // expects an empty stored password with password_configured still true, since an empty
  // credential is a credential too.
  const std::vector<Case> cases = {
      {"kept", "", false, false, "old-secret-pw", true},
      {"kept, client claims none", "", false, true, "old-secret-pw", true},
      {"changed", "n3w-Secret-pw", false, false, "n3w-Secret-pw", true},
      {"changed, flag too", "n3w-Secret-pw", true, false, "n3w-Secret-pw", true},
      {"cleared", "", true, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have replaced the password, so each one starts again from the same
    // stored credential and flag.
    StoreSecret("old-secret-pw");
    sched_->settings_locked().Connection.PasswordConfigured = true;
    config::Settings sent = sched_->Get();
    sent.Connection.PasswordConfigured = c.client_configured;
    sent.Connection.ConnectionOK = true;
    ipc::Response reply = Save(Req(sent, c.password, c.provided), true);
    ASSERT_TRUE(reply.OK) << reply.Error;
    EXPECT_EQ(reply.Type, "SettingsSaved");
    EXPECT_EQ(StoredPassword(), c.want_stored);
    ASSERT_TRUE(reply.Settings);
    EXPECT_EQ(reply.Settings->Connection.PasswordConfigured, c.want_configured);
    // Sending a password in either form makes the last connection test stale. For "changed",
    // provided is false but the text is not empty, so given is true and connection_ok must be
    // false; for "kept" both are unset and it stays true.
    const bool given = c.provided || !c.password.empty();
    EXPECT_EQ(reply.Settings->Connection.ConnectionOK, !given);
    // Reply, memory and file must agree on the whole settings value, not just on the connection
    // flags.
    EXPECT_EQ(*reply.Settings, sched_->Get());
    auto on_disk = config::Load(paths_.Settings);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, *reply.Settings);
  }
  const std::string settings_text = ReadText(paths_.Settings);
  const std::string log_text = ReadText(paths_.Logs + "/vigil.log");
  // Proves that the log was really written and read; without it the searches below would also
  // succeed on an empty or unreadable log.
  EXPECT_NE(log_text.find("settings saved"), std::string::npos) << log_text;
  for (const std::string& text : {settings_text, log_text}) {
    EXPECT_EQ(text.find("n3w-Secret-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("old-secret-pw"), std::string::npos) << text;
  }
}

// connection_ok is never the client's: an unchanged connection keeps the stored
// value, any change of it resets it.
TEST_F(SettingsSaveTest, ConnectionOKFollowsTheConnection) {
  struct Case {
    const char* name;
    void (*change)(config::Connection&);
    bool stored_ok;
    bool client_ok;
    bool want_ok;
  };
  // Comparison is exact: "d:\\Backup" against the stored "D:\\Backup" counts as a change of path
  // even though Windows treats both as one folder. The status flags are left out of it, so a
  // client that sets PasswordConfigured alone keeps connection_ok.
  const std::vector<Case> cases = {
      {"unchanged keeps true", [](config::Connection&) {}, true, true, true},
      {"unchanged keeps true whatever the client says", [](config::Connection&) {}, true, false,
       true},
      {"unchanged keeps false whatever the client says", [](config::Connection&) {}, false, true,
       false},
      {"status flags are no change", [](config::Connection& c) { c.PasswordConfigured = true; },
       true, true, true},
      {"smb_auth", [](config::Connection& c) { c.SMBAuth = "current"; }, true, true, false},
      {"path", [](config::Connection& c) { c.Path = "E:\\Backup"; }, true, true, false},
      {"path case", [](config::Connection& c) { c.Path = "d:\\Backup"; }, true, true, false},
      {"username", [](config::Connection& c) { c.Username = "u"; }, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set directly in memory, because a request cannot do it: the client's connection_ok is
    // ignored.
    sched_->settings_locked().Connection.ConnectionOK = c.stored_ok;
    config::Settings sent = stored_;
    c.change(sent.Connection);
    sent.Connection.ConnectionOK = c.client_ok;
    ipc::Response reply = Save(Req(sent), true);
    ASSERT_TRUE(reply.OK) << reply.Error;
    EXPECT_EQ(reply.Settings->Connection.ConnectionOK, c.want_ok);
    // No case sends a password and no secret exists, so the flag stays false even where the client
    // claims true.
    EXPECT_FALSE(reply.Settings->Connection.PasswordConfigured);
    // Back to the starting connection for the next case.
    ASSERT_TRUE(Save(Req(stored_), true).OK);
  }
  EXPECT_FALSE(Exists(paths_.Secret));
}

// Only a privileged client changes the result commands; the refusal comes before
// validation and leaves everything as it was.
TEST_F(SettingsSaveTest, CommandChangesNeedPrivilege) {
  // The request breaks several rules at once: it changes a command, sends a password and has no
  // sources. The text of the reply therefore shows which rule is checked first.
  const std::string before = ReadText(paths_.Settings);
  config::Settings sent = stored_;
  sent.Commands[1].TimeoutSeconds = 61;
  sent.SourcePaths.reset();  // invalid too: the command rule answers first
  ipc::Response refused = Save(Req(sent, "pw", true));
  EXPECT_EQ(refused.Type, "Error");
  EXPECT_EQ(refused.Error, "コマンド設定の変更には管理者権限が必要です");
  EXPECT_EQ(ReadText(paths_.Settings), before);
  EXPECT_FALSE(Exists(paths_.Secret));
  EXPECT_TRUE(commands_saved_.empty());

  // Unchanged commands with other sources: saved without touching the store.
  config::Settings plain = sched_->Get();
  plain.SourcePaths = std::vector<std::string>{"E:\\", "C:\\", "e:\\"};
  ipc::Response saved = Save(Req(plain), true);
  ASSERT_TRUE(saved.OK) << saved.Error;
  EXPECT_EQ(saved.Settings->SourcePaths, (std::vector<std::string>{"C:\\", "E:\\"}));
  EXPECT_TRUE(commands_saved_.empty());

  // The privileged client's change reaches the commands store and the settings.
  config::Settings changed = sched_->Get();
  changed.Commands[0] = config::Command{"success", "C:\\tools\\a.exe", "-x", 30};
  // This request goes through SaveAuthorized, which takes the privilege from the connection's
  // context; the other tests pass it as a plain bool through Save.
  ipc::Context ctx;
  ctx.privileged = true;
  ipc::Response ok = SaveAuthorized(*sched_, ctx, Req(changed), options_);
  ASSERT_TRUE(ok.OK) << ok.Error;
  // Fatal on mismatch because the next line indexes the first element.
  ASSERT_EQ(commands_saved_.size(), 1u);
  EXPECT_EQ(commands_saved_[0], changed.Commands);
  EXPECT_EQ(sched_->Get().Commands, changed.Commands);
}

// Only a privileged client points the service at another destination or other
// sources, or gives it a password; the refusal comes before validation and leaves
// everything as it was. Other changes stay open to every client.
TEST_F(SettingsSaveTest, DestinationAndSourceChangesNeedPrivilege) {
  struct Case {
    const char* name;
    void (*change)(config::Settings&);
    std::string password;
    bool provided;
  };
  // Each case departs from the current settings in one respect. "empty password provided" has no
  // password text, so the flag alone must trigger the refusal, and "invalid sources" must get the
  // privilege message, not a validation error.
  const std::vector<Case> cases = {
      {"backend", [](config::Settings& s) { s.Connection.Backend = "smb"; }, "", false},
      {"path", [](config::Settings& s) { s.Connection.Path = "E:\\Elsewhere"; }, "", false},
      {"domain", [](config::Settings& s) { s.Connection.Domain = "CORP"; }, "", false},
      {"username", [](config::Settings& s) { s.Connection.Username = "u"; }, "", false},
      {"smb_auth", [](config::Settings& s) { s.Connection.SMBAuth = "current"; }, "", false},
      {"password", [](config::Settings&) {}, "pw", false},
      {"empty password provided", [](config::Settings&) {}, "", true},
      {"sources", [](config::Settings& s) { s.SourcePaths = std::vector<std::string>{"E:\\"}; }, "",
       false},
      {"invalid sources", [](config::Settings& s) { s.SourcePaths.reset(); }, "", false},
      {"source path", [](config::Settings& s) { s.SourcePath = "E:\\"; }, "", false},
      {"source excludes",
       [](config::Settings& s) { s.SourceExcludes = std::vector<std::string>{"C:\\Temp"}; }, "",
       false},
  };
  const std::string before = ReadText(paths_.Settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so one case's change does not leak into the next.
    config::Settings sent = sched_->Get();
    c.change(sent);
    ipc::Response reply = Save(Req(sent, c.password, c.provided));
    EXPECT_EQ(reply.Type, "Error");
    EXPECT_EQ(reply.Error, "保存先とバックアップ元の変更には管理者権限が必要です");
    EXPECT_EQ(ReadText(paths_.Settings), before);
    EXPECT_FALSE(Exists(paths_.Secret));
    // The file comparison alone would miss a change made in memory and not yet saved.
    EXPECT_EQ(sched_->Get(), initial_);
  }

  // The settings as GetSettings gives them, with another schedule and
  // verification: saved, connection_ok kept.
  config::Settings other = sched_->Get();
  other.Schedule.Time = "22:15";
  other.VerifyAfterBackup = true;
  // Sent without privilege: schedule and verification are outside the protected fields, and the
  // rest equals what is stored.
  ipc::Response saved = Save(Req(other));
  ASSERT_TRUE(saved.OK) << saved.Error;
  EXPECT_EQ(saved.Settings->Schedule.Time, "22:15");
  EXPECT_TRUE(saved.Settings->Connection.ConnectionOK);
}

TEST_F(SettingsSaveTest, ValidationErrorsComeBackUnchangedAndNothingIsWritten) {
  const std::vector<std::pair<const char*, void (*)(config::Settings&)>> cases = {
      {"no source", [](config::Settings& s) { s.SourcePaths.reset(); }},
      {"no destination", [](config::Settings& s) { s.Connection.Path.clear(); }},
      {"bad time", [](config::Settings& s) { s.Schedule.Time = "25:00"; }},
      {"bad backend", [](config::Settings& s) { s.Connection.Backend = "ftp"; }},
  };
  const std::string before = ReadText(paths_.Settings);
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    config::Settings sent = stored_;
    change(sent);
    // The expected text comes from the same two steps, normalizing and then validating, so the
    // test follows the wording of the validator instead of repeating it.
    config::Settings normalized = sent;
    normalized.NormalizeSources();
    auto want = normalized.ValidateForSave();
    // Guards the table: if a case were valid there would be no error to read below, and it would
    // prove nothing.
    ASSERT_FALSE(want);
    // A password goes along with the invalid settings, so an absent secret file shows that
    // validation runs before the credential is written.
    ipc::Response reply = Save(Req(sent, "pw", true), true);
    EXPECT_EQ(reply.Type, "Error");
    EXPECT_EQ(reply.Error, want.error().message());
    EXPECT_EQ(ReadText(paths_.Settings), before);
    EXPECT_FALSE(Exists(paths_.Secret));
    EXPECT_EQ(sched_->Get(), initial_);
  }
}

// Three distinct times show where the result came from: 2026-01-02 is stored, 2026-01-01 is the
// fake clock and 2030 is the client's claim.
TEST_F(SettingsSaveTest, ActivationTimeMovesOnlyWithTheSchedule) {
  const Time before = sched_->ScheduleActivated();
  config::Settings same = stored_;
  same.Schedule.ActivatedAt = "2030-01-01T00:00:00Z";  // never survives
  ipc::Response kept = Save(Req(same), true);
  ASSERT_TRUE(kept.OK) << kept.Error;
  EXPECT_EQ(kept.Settings->Schedule.ActivatedAt, "2026-01-02T03:04:05Z");
  // The parsed time held for scheduling is checked besides the text, since the two could drift
  // apart.
  EXPECT_EQ(sched_->ScheduleActivated(), before);

  config::Settings moved = stored_;
  moved.Schedule.Time = "10:30";
  moved.Schedule.ActivatedAt = "2030-01-01T00:00:00Z";
  ipc::Response changed = Save(Req(moved), true);
  ASSERT_TRUE(changed.OK) << changed.Error;
  // The activation time becomes the clock's now. Its 123456000 nanoseconds are written as .123456,
  // without the trailing zeros.
  EXPECT_EQ(changed.Settings->Schedule.ActivatedAt, "2026-01-01T00:00:00.123456Z");
  EXPECT_EQ(sched_->ScheduleActivated(), clock_.Now());
  EXPECT_EQ(config::Load(paths_.Settings)->Schedule.ActivatedAt, "2026-01-01T00:00:00.123456Z");
}

// A first password whose save fails at the commands store: the new secret file
// goes again and settings.json holds the old settings.
TEST_F(SettingsSaveTest, CommandsFailureRemovesTheNewSecretAndRestoresSettings) {
  commands_error_ = Error("commands store: injected");
  const std::string before = ReadText(paths_.Settings);
  config::Settings sent = stored_;
  // A changed command is needed for the save to call the commands hook, where the error is
  // injected.
  sent.Commands[0] = config::Command{"failure", "C:\\tools\\a.exe", "", 10};
  ipc::Response reply = Save(Req(sent, "first-pw"), true);
  EXPECT_EQ(reply.Type, "Error");
  EXPECT_EQ(reply.Error, "commands store: injected");
  // One recorded call shows that the failure happened at the store and not in an earlier check.
  EXPECT_EQ(commands_saved_.size(), 1u);
  EXPECT_FALSE(Exists(paths_.Secret));
  EXPECT_EQ(ReadText(paths_.Settings), before);
  EXPECT_EQ(sched_->Get(), initial_);
}

// An existing secret file comes back byte for byte when settings.json cannot be
// written (here a folder stands in its place).
TEST_F(SettingsSaveTest, SettingsWriteFailureRestoresTheOldSecretBytes) {
  StoreSecret("old-secret-pw");
  // Compared as raw bytes: saving the same password again could yield a different file, so
  // equality of the decrypted text would not prove a restore.
  const std::string old_secret = ReadText(paths_.Secret);
  std::filesystem::remove(paths_.Settings);
  // The child "x" keeps the folder from being empty, so neither a rename over it nor a plain
  // removal can put a file there.
  std::filesystem::create_directories(paths_.Settings + "/x");
  ipc::Response reply = Save(Req(stored_, "n3w-Secret-pw"), true);
  EXPECT_EQ(reply.Type, "Error");
  EXPECT_FALSE(reply.Error.empty());
  EXPECT_EQ(ReadText(paths_.Secret), old_secret);
  // Equal bytes are not enough by themselves; this also shows that the master key still opens
  // them.
  EXPECT_EQ(StoredPassword(), "old-secret-pw");
  // StoreSecret never set the flag, so false is the old value, and the failed save must not leave
  // true in memory.
  EXPECT_FALSE(sched_->Get().Connection.PasswordConfigured);
}

// A secret file that cannot be read (not merely absent) stops the save.
TEST_F(SettingsSaveTest, UnreadableSecretStopsTheSave) {
  // A folder at the secret's path makes reading fail with something other than "not found".
  // Treating that as no credential would lose the state needed to undo a failed save.
  std::filesystem::create_directories(paths_.Secret);
  const std::string before = ReadText(paths_.Settings);
  ipc::Response reply = Save(Req(stored_, "pw"), true);
  EXPECT_EQ(reply.Type, "Error");
  EXPECT_FALSE(reply.Error.empty());
  EXPECT_EQ(ReadText(paths_.Settings), before);
  // The obstacle is still a folder: the save neither removed nor replaced it.
  EXPECT_TRUE(std::filesystem::is_directory(paths_.Secret));
}

}  // namespace
}  // namespace kv::scheduler
