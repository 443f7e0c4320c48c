/*
 * Checks what constructing a Scheduler reads, derives and writes back, by preparing a data
 * directory, starting on it and inspecting memory and files afterwards. Start supplies the fake
 * clock, so the expected times are exact. The tests cover the choice of the activation time,
 * refusal of bad settings or commands, and the modes of files and folders. The last ones follow
 * last_backup_at from its text form, through a direct mark, to a job that ends on its own thread.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/config/file.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_support.h"

namespace kv::scheduler {
namespace {

using ::testing::HasSubstr;

// The temporary stream closes at the end of the statement, so the data is on file before the
// caller goes on to set a modification time or start the scheduler. An existing file is truncated.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  auto b = ReadWholeFile(path);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Sets access and modification time alike, to the nanosecond, since the activation time may be
// taken from the file's modification time.
void SetMtime(const std::string& path, Time t) {
  const struct timespec times[2] = {{t.UnixSeconds(), t.Nanosecond()},
                                    {t.UnixSeconds(), t.Nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class StartupTest : public ::testing::Test {
 protected:
  // Only works out the paths. Nothing is created, so each test decides which files exist before
  // start-up.
  void SetUp() override { paths_ = testing::PathsAt(dir_.path()); }

  // Returns the Result unchecked so that tests can also examine a refusal. The clock in the
  // options is overwritten here whatever the caller passed.
  Result<std::unique_ptr<Scheduler>> Start(Options options = {}) {
    options.clock = &clock_;
    return Scheduler::NewWithLog(logx::Logger(), paths_, std::move(options));
  }

  platform::testing::TempDir dir_;
  appdata::Paths paths_;
  // Must stay above clock_, which is initialized from it. The 500 nanoseconds show whether
  // sub-second digits survive formatting and parsing.
  const Time now_ = Time::FromUnix(1767225600, 500);  // 2026-01-01T00:00:00.0000005Z
  FakeClock clock_{now_};
};

// Which time becomes the schedule's activation time, and what settings.json then
// holds.
TEST_F(StartupTest, ActivationTimeRule) {
  // This time, the modification time below and the clock's now all differ, so the result tells
  // which source was used.
  const Time last_backup = Time::FromUnix(1766000000, 120000000);
  const Time mtime = Time::FromUnix(1765000000, 250000000);
  struct Case {
    std::string name;
    std::string activated_at;  // in settings.json before start-up
    bool with_last_backup;
    Time want;
    std::string want_text;  // activated_at after start-up
  };
  // Order of preference: a parsable time in the settings, then the last backup, then the file's
  // modification time. The first case has a last backup too and must ignore it; its text keeps the
  // +09:00 offset, while 10:00 there is 01:00 UTC, or 1748739600. Times taken from elsewhere are
  // written in UTC.
  const std::vector<Case> cases = {
      {"kept from settings", "2025-06-01T10:00:00+09:00", true, Time::FromUnix(1748739600),
       "2025-06-01T10:00:00+09:00"},
      {"last backup", "", true, last_backup, "2025-12-17T19:33:20.12Z"},
      {"settings mtime", "", false, mtime, "2025-12-06T05:46:40.25Z"},
      {"unparsable text counts as none", "yesterday", false, mtime, "2025-12-06T05:46:40.25Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that a last_backup_at or rewritten settings file from the
    // previous case cannot decide this one.
    platform::testing::TempDir dir;
    paths_ = testing::PathsAt(dir.path());
    config::Settings s = testing::ValidSettings();
    s.Schedule.ActivatedAt = c.activated_at;
    ASSERT_TRUE(MakeDirs(paths_.Root, 0700));
    WriteText(paths_.Settings, config::Encode(s));
    // Has to come after the write, which would itself move the modification time, and before
    // Start, which reads it.
    SetMtime(paths_.Settings, mtime);
    if (c.with_last_backup) WriteText(paths_.LastBackupAt, FormatLastBackupAt(last_backup));

    auto sched = Start();
    ASSERT_TRUE(sched) << sched.error().message();
    EXPECT_EQ((*sched)->ScheduleActivated(), c.want);
    EXPECT_EQ((*sched)->Get().Schedule.ActivatedAt, c.want_text);
    auto saved = config::Load(paths_.Settings);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Schedule.ActivatedAt, c.want_text);
    // Without the file, the last backup is the zero Time, even though an activation time was found
    // elsewhere.
    EXPECT_EQ((*sched)->LastBackupTime(), c.with_last_backup ? last_backup : Time());
  }
}

// A data directory without settings.json starts with the defaults; the activation
// time is now and stays in memory, because the defaults cannot be saved.
TEST_F(StartupTest, MissingSettingsStartWithDefaults) {
  auto sched = Start();
  ASSERT_TRUE(sched) << sched.error().message();
  EXPECT_EQ((*sched)->ScheduleActivated(), now_);
  EXPECT_EQ((*sched)->Get().Schedule.ActivatedAt, "2026-01-01T00:00:00.0000005Z");
  EXPECT_EQ((*sched)->Get().Commands, config::Defaults().Commands);
  struct stat st {};
  // The stat call must fail: start-up leaves settings.json absent.
  EXPECT_NE(::stat(paths_.Settings.c_str(), &st), 0);
  // The logs folder, by contrast, is created by start-up, open to the owner only.
  EXPECT_EQ(::stat(paths_.Logs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StartupTest, RefusedFilesStopStartUp) {
  struct Case {
    std::string name;
    std::string settings;  // settings.json text; empty: valid settings
    bool commands_folder;
    LoadCommandsFunc load_commands;
    std::string want;
  };
  // An empty want means that the expected text is taken from config::Load further down. The last
  // case has no loader at all, and the mere presence of a commands folder is enough for a refusal.
  const std::vector<Case> cases = {
      {"malformed settings", "{\"connection\": ", false, nullptr, ""},
      {"bad backend", R"({"connection": {"backend": "ftp"}})", false, nullptr, ""},
      {"commands store refuses", "", false,
       [](const std::string&) -> Result<std::array<config::Command, 2>> {
         return Error("コマンド設定ディレクトリの管理者アクセス権を確認できません");
       },
       "コマンド設定ディレクトリの管理者アクセス権を確認できません"},
      {"commands folder without a store", "", true, nullptr, ErrCommandsStoreUnavailable.text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    paths_ = testing::PathsAt(dir.path());
    ASSERT_TRUE(MakeDirs(paths_.Root, 0700));
    // Valid settings are used where the case is about commands, so that loading settings cannot be
    // what fails.
    const std::string text =
        c.settings.empty() ? config::Encode(testing::ValidSettings()) : c.settings;
    WriteText(paths_.Settings, text);
    if (c.commands_folder) {
      ASSERT_TRUE(MakeDirs(paths_.Root + "/commands", 0700));
    }
    Options o;
    o.load_commands = c.load_commands;
    auto sched = Start(std::move(o));
    ASSERT_FALSE(sched);
    // The start-up error is the refusal itself, unwrapped.
    std::string want = c.want;
    if (want.empty()) {
      // Loads the same file directly to obtain the error that start-up must pass on unchanged.
      auto loaded = config::Load(paths_.Settings);
      ASSERT_FALSE(loaded);
      want = loaded.error().message();
    }
    EXPECT_EQ(sched.error().message(), want);
    // Nothing was rewritten.
    EXPECT_EQ(ReadText(paths_.Settings), text);
  }
}

TEST_F(StartupTest, SecretFilesAreRestrictedToTheOwner) {
  ASSERT_TRUE(MakeDirs(paths_.Root, 0700));
  WriteText(paths_.MasterKey, "k");
  // Set explicitly because the mode given at creation depends on the umask. 0644 lets others read,
  // so a result of 0600 can only come from start-up.
  ASSERT_EQ(::chmod(paths_.MasterKey.c_str(), 0644), 0);
  // The scheduler is a temporary and is gone after this statement; the tightened mode remains on
  // the file.
  ASSERT_TRUE(Start());
  struct stat st {};
  ASSERT_EQ(::stat(paths_.MasterKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LastBackupAt, FileForms) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("last_backup_at");
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    Time want;
  };
  // Blanks and line ends after the time are accepted, but leading blanks are not. A missing file
  // and an unusable text give the same zero Time, so a caller cannot tell them apart.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, Time()},
      {"plain", "2026-01-02T03:04:05Z\n", Time::FromUnix(1767323045)},
      {"fraction", "2026-01-02T03:04:05.5Z", Time::FromUnix(1767323045, 500000000)},
      {"trailing CR LF and blanks", "2026-01-02T03:04:05Z\r\n  ", Time::FromUnix(1767323045)},
      {"leading blanks", "  2026-01-02T03:04:05Z\n", Time()},
      {"garbage", "soon\n", Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    // Each case begins with the file unlinked, so the one without text really finds none.
    if (c.text) WriteText(path, *c.text);
    EXPECT_EQ(LoadLastBackupAt(path), c.want);
  }
  // The written form ends in a newline and drops trailing zeros: 120000000 nanoseconds become .12.
  EXPECT_EQ(FormatLastBackupAt(Time::FromUnix(1767323045, 120000000)), "2026-01-02T03:04:05.12Z\n");
}

TEST_F(StartupTest, MarkBackupActivityMovesMemoryAndFile) {
  auto sched = Start();
  ASSERT_TRUE(sched);
  // Moves the clock away from the start time, so the mark cannot be confused with a value set
  // during start-up: 00:00:00 plus 90 seconds gives 00:01:30.
  clock_.Advance(std::chrono::seconds(90));
  (*sched)->MarkBackupActivity();
  EXPECT_EQ((*sched)->LastBackupTime(), now_ + std::chrono::seconds(90));
  EXPECT_EQ(ReadText(paths_.LastBackupAt), "2026-01-01T00:01:30.0000005Z\n");
  EXPECT_EQ(LoadLastBackupAt(paths_.LastBackupAt), now_ + std::chrono::seconds(90));
}

// The job manager's activity callback is the scheduler's: a job that succeeds moves
// last_backup_at, also when the scheduler is destroyed while the job ends.
TEST_F(StartupTest, SuccessfulJobMovesLastBackupAt) {
  Options options;
  // Stands in for the real work and ends the job at once with code 0 and no error, on the job's
  // thread.
  options.runner = [](job::Manager& m, job::RunArgs) { m.Finish("gen-1", 0, std::nullopt); };
  auto sched = Start(std::move(options));
  ASSERT_TRUE(sched);
  const Bytes key(32, 7);
  ASSERT_TRUE(
      (*sched)->jobs().Start("machine", nullptr, "manual", key, testing::ValidSettings(), key));
  // Reading the file before this wait would race with the thread that writes it.
  sched->reset();  // waits for the job's thread
  // The clock was never advanced, so the time of success equals the start time.
  EXPECT_EQ(LoadLastBackupAt(paths_.LastBackupAt), now_);
}

}  // namespace
}  // namespace kv::scheduler
