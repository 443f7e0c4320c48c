/*
 * Checks the text rules of the settings record, from the path helpers up to the messages that
 * saving can return. Compaction and exclusion are tested alone first, then together in
 * NormalizeSources, and at the end through ValidateForSave, which works on a normalised copy.
 * Apart from Defaults, each test runs a table and traces the row, so one failure does not hide
 * which input caused it. Lists of paths are mostly compared as text through Show. The paths are
 * only text, so the drives and shares they name need not exist.
 */
#include "internal/config/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/errors.h"
#include "internal/config/settings_internal.h"

namespace kv::config {
namespace {

using Paths = std::vector<std::string>;

// Writes a missing list as null and an empty one as [], so the two never compare equal, just as
// the stored record keeps them apart. Elements are not quoted; a test path should therefore not
// contain a comma followed by a space, or one element would read as two.
std::string Show(const TextList& l) {
  if (!l) return "null";
  std::string out = "[";
  // The opening bracket alone has size 1, so a separator is written only once some text follows
  // it.
  for (const auto& s : *l) out += (out.size() > 1 ? ", " : "") + s;
  return out + "]";
}

TEST(SettingsTest, Defaults) {
  Settings d = Defaults();
  // Written out member by member, so that a changed default in Command fails here.
  EXPECT_EQ(d.Commands[0], (Command{"never", "", "", 60}));
  EXPECT_EQ(d.Commands[1], d.Commands[0]);
  EXPECT_EQ(d.SchemaVersion, 1);
  EXPECT_EQ(d.Connection.Backend, "local");
  EXPECT_EQ(d.Connection.SMBAuth, "dedicated");
  // No list, not an empty one: an untouched record is written with null.
  EXPECT_FALSE(d.SourcePaths.has_value());
  EXPECT_EQ(d.Exclude.Folders,
            (Paths{"$Recycle.Bin", "System Volume Information", "\\Windows\\Temp"}));
  EXPECT_EQ(d.Exclude.Patterns, (Paths{"*.tmp", "*.bak", "Thumbs.db"}));
  EXPECT_TRUE(d.Exclude.DefaultsEnabled);
  EXPECT_EQ(d.Schedule, Schedule{});
  EXPECT_EQ(d.LogLevel, "info");
  // The defaults pass the shape rules although they cannot be saved as they are;
  // ValidationMessages shows them refused for want of a destination.
  EXPECT_TRUE(internal::ValidateShape(d));
  // Each call hands out lists of its own.
  Settings other = Defaults();
  other.Exclude.Folders->push_back("x");
  EXPECT_EQ(Defaults().Exclude.Folders->size(), 3u);
}

TEST(SettingsTest, SourcePathUnder) {
  struct Case {
    std::string path, parent;
    bool want;
  };
  const std::vector<Case> cases = {
      {"C:\\Data\\x", "c:\\data", true}, {"C:\\Database", "C:\\Data", false},
      {"C:\\Data", "C:\\Data", false},   {"c:\\data", "C:\\DATA\\", false},
      {"C:\\Users", "C:\\", true},       {"D:\\x", "C:\\", false},
      {"C:/Data/x/", "C:\\Data", true},  {"\\\\nas\\share\\d", "\\\\NAS\\share\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.parent);
    EXPECT_EQ(internal::SourcePathUnder(c.path, c.parent), c.want);
  }
}

TEST(SettingsTest, CompactSourcePaths) {
  struct Case {
    TextList in, want;
  };
  const std::vector<Case> cases = {
      {Paths{" d:\\ ", "C:\\", "c:\\", "C:\\Users"}, Paths{"C:\\", "d:\\"}},
      {Paths{"C:\\Temp", "C:\\Temp\\a", "D:\\x"}, Paths{"C:\\Temp", "D:\\x"}},
      {Paths{"C:\\Data\\x", "C:\\Database", "c:\\data"}, Paths{"c:\\data", "C:\\Database"}},
      {Paths{"e:", "E:/tmp/../x/"}, Paths{"e:.", "E:\\x"}},
      {Paths{"\xE3\x80\x80"
             "F:\\"
             "\xE3\x80\x80",
             "  ", ""},
       Paths{"F:\\"}},  // ideographic space
      {Paths{"b", "A", "c"}, Paths{"A", "b", "c"}},
      {Paths{" ", ""}, std::nullopt},
      {Paths{}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.in));
    // Compared as text, so an empty list in place of none fails, and a mismatch prints readable
    // lists.
    EXPECT_EQ(Show(CompactSourcePaths(c.in)), Show(c.want));
  }
}

TEST(SettingsTest, NormalizeSourceExcludes) {
  struct Case {
    TextList sources, excludes, want;
  };
  const std::vector<Case> cases = {
      {Paths{"C:\\"}, Paths{"C:\\Temp", "C:\\Temp\\a", "D:\\x"}, Paths{"C:\\Temp"}},
      {Paths{"C:\\"}, Paths{"C:\\Temp", "c:\\", "C:\\x"}, std::nullopt},
      {Paths{"C:\\", "d:\\"}, Paths{"D:\\x\\", "c:\\temp", "F:\\y"}, Paths{"c:\\temp", "D:\\x"}},
      {Paths{"C:\\"}, Paths{}, std::nullopt},
      {std::nullopt, Paths{"C:\\Temp"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.sources) + " / " + Show(c.excludes));
    EXPECT_EQ(Show(NormalizeSourceExcludes(c.sources, c.excludes)), Show(c.want));
  }
}

TEST(SettingsTest, NormalizeSources) {
  struct Case {
    std::string name, source_path;
    TextList paths, excludes;
    std::string want_path;
    TextList want_paths, want_excludes;
  };
  const std::vector<Case> cases = {
      {"several sources clear SourcePath", "E:\\", Paths{" d:\\ ", "C:\\", "c:\\", "C:\\Users"},
       Paths{"C:\\Temp"}, "", Paths{"C:\\", "d:\\"}, Paths{"C:\\Temp"}},
      {"one source sets SourcePath", "", Paths{"E:\\"}, std::nullopt, "E:\\", Paths{"E:\\"},
       std::nullopt},
      {"SourcePath fills an empty list", " E:\\ ", Paths{}, std::nullopt, "E:\\", Paths{"E:\\"},
       std::nullopt},
      {"SourcePath fills a missing list", "E:\\", std::nullopt, Paths{"E:\\a"}, "E:\\",
       Paths{"E:\\"}, Paths{"E:\\a"}},
      {"blank SourcePath and no list", " ", std::nullopt, Paths{"C:\\a"}, "", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.SourcePath = c.source_path;
    s.SourcePaths = c.paths;
    s.SourceExcludes = c.excludes;
    s.NormalizeSources();
    EXPECT_EQ(s.SourcePath, c.want_path);
    EXPECT_EQ(Show(s.SourcePaths), Show(c.want_paths));
    EXPECT_EQ(Show(s.SourceExcludes), Show(c.want_excludes));
  }
}

TEST(SettingsTest, CleanVolumeRoot) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {" e: ", "E:\\"},
      {"e:\\data\\..\\x", "E:\\"},
      {"e:.", "E:\\"},
      {"c:\\Users\\x", "C:\\"},
      {"D:", "D:\\"},
      {"relative\\dir", "relative\\dir"},
      {"\\\\nas\\share\\dir", "\\\\\\"},
      {"\\Windows\\", "\\Windows"},
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanVolumeRoot(c.in), c.want);
  }
}

TEST(SettingsTest, CommandValidate) {
  // The capital .EXE and the time-out of 90 are deliberate edge values, so the valid rows also
  // cover the extension's letter case and the upper limit.
  const Command good{"success", "C:\\Tools\\run.EXE", "-q", 90};
  auto with = [&](auto change) {
    // Each row starts from a fresh copy, so no change carries over into the next one.
    Command c = good;
    change(c);
    return c;
  };
  // Spelled out instead of being read from the errors, so a changed wording fails the test.
  const std::string kCondition = "コマンドの実行条件が不正です";
  const std::string kExecutable =
      "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません";
  const std::string kTimeout = "コマンドのタイムアウトは1〜90秒で指定してください";
  struct Case {
    std::string name;
    Command command;
    bool strict;
    std::string error;  // empty: valid
  };
  // The NUL row passes the length 4, because a string built from the bare literal would end after
  // "-q" and be valid. A folder named run.exe does not help, since the extension is taken from the
  // last component. The closing rows pair the two modes: a slot that never runs is accepted even
  // with time-out 0, while the strict check goes on and stops at the empty executable.
  const std::vector<Case> cases = {
      {"valid", good, false, ""},
      {"valid strict", good, true, ""},
      {"failure condition", with([](Command& c) { c.Condition = "failure"; }), false, ""},
      {"UNC executable", with([](Command& c) { c.Executable = "\\\\nas\\tools\\run.exe"; }), true,
       ""},
      {"time-out 1", with([](Command& c) { c.TimeoutSeconds = 1; }), false, ""},
      {"time-out 0", with([](Command& c) { c.TimeoutSeconds = 0; }), false, kTimeout},
      {"time-out 91", with([](Command& c) { c.TimeoutSeconds = 91; }), false, kTimeout},
      {"batch file", with([](Command& c) { c.Executable = "C:\\Tools\\run.bat"; }), false,
       kExecutable},
      {"relative executable", with([](Command& c) { c.Executable = "run.exe"; }), false,
       kExecutable},
      {"drive-relative executable", with([](Command& c) { c.Executable = "C:run.exe"; }), false,
       kExecutable},
      {"rooted without drive", with([](Command& c) { c.Executable = "\\Tools\\run.exe"; }), false,
       kExecutable},
      {"extension on the folder", with([](Command& c) { c.Executable = "C:\\run.exe\\tool"; }),
       false, kExecutable},
      {"line feed in arguments", with([](Command& c) { c.Arguments = "-q\nrm"; }), false,
       kExecutable},
      {"carriage return in executable",
       with([](Command& c) { c.Executable = "C:\\Tools\\run\r.exe"; }), false, kExecutable},
      {"NUL in arguments", with([](Command& c) { c.Arguments = std::string("-q\0x", 4); }), false,
       kExecutable},
      {"executable checked before time-out",
       with([](Command& c) { c.Executable = "run.exe", c.TimeoutSeconds = 0; }), false,
       kExecutable},
      {"capital condition", with([](Command& c) { c.Condition = "Success"; }), false, kCondition},
      {"unknown condition, strict", with([](Command& c) { c.Condition = "always"; }), true,
       kCondition},
      {"never, empty, non-strict", Command{"never", "", "", 60}, false, ""},
      {"never, empty, strict", Command{"never", "", "", 60}, true, kExecutable},
      {"cleared slot, non-strict", Command{"", "", "", 0}, false, ""},
      {"cleared slot, strict", Command{"", "", "", 0}, true, kExecutable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.command.Validate(c.strict);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Setting either status flag on one side leaves the connections the same, while a change in any
// other member makes them different. Letter case counts, so \\NAS and \\nas differ here even
// though path compaction treats such spellings as one.
TEST(SettingsTest, SameConnection) {
  Connection a;
  // Values other than the defaults, so that the backend row, which sets "local", is a real change.
  a.Backend = "smb";
  a.Path = "\\\\nas\\share\\dir";
  a.Username = "me";
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(Connection&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Connection&) {}, true},
      {"ConnectionOK", [](Connection& c) { c.ConnectionOK = true; }, true},
      {"PasswordConfigured", [](Connection& c) { c.PasswordConfigured = true; }, true},
      {"path letter case", [](Connection& c) { c.Path = "\\\\NAS\\share\\dir"; }, false},
      {"SMBAuth", [](Connection& c) { c.SMBAuth = "current"; }, false},
      {"domain", [](Connection& c) { c.Domain = "WORK"; }, false},
      {"username", [](Connection& c) { c.Username = "Me"; }, false},
      {"backend", [](Connection& c) { c.Backend = "local"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection b = a;
    c.change(b);
    EXPECT_EQ(SameConnection(a, b), c.same);
  }
}

// Every validation message of the settings, through ValidateForSave, in the order
// in which the checks run.
TEST(SettingsTest, ValidationMessages) {
  // The smallest record that can be saved: the defaults plus a destination and one volume root.
  auto valid = [] {
    Settings s;
    s.Connection.Path = "D:\\Backups";
    s.SourcePaths = Paths{"C:\\"};
    return s;
  };
  auto with = [&](auto change) {
    Settings s = valid();
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    Settings settings;
    std::string error;  // empty: valid
    // Null in the valid rows; the loop leaves those before it is dereferenced.
    const Sentinel* kind;
  };
  // Rows with two faults pin the order of the checks, so moving a check changes the expected
  // message. Source errors end with the cleaned path, not the typed one: " C:/Users/ " is reported
  // as C:\Users.
  const std::vector<Case> cases = {
      {"valid", valid(), "", nullptr},
      {"valid UNC destination and share source", with([](Settings& s) {
         // Members not named here take their defaults, so SMBAuth is "dedicated".
         s.Connection = {.Backend = "smb", .Path = "\\\\nas\\share\\dir"};
         // The three accepted forms of a volume root: a share root, a bare drive and a drive root.
         s.SourcePaths = Paths{"\\\\host\\share\\", "c:", "E:\\"};
       }),
       "", nullptr},
      {"blank destination", with([](Settings& s) { s.Connection.Path = " \xE3\x80\x80"; }),
       "保存先を入力してください", &ErrDestinationRequired},
      {"defaults", Defaults(), "保存先を入力してください", &ErrDestinationRequired},
      {"no source", with([](Settings& s) { s.SourcePaths = Paths{" "}; }),
       "バックアップ元を1つ以上選択してください", &ErrSourceRequired},
      {"source not a volume root", with([](Settings& s) { s.SourcePaths = Paths{" C:/Users/ "}; }),
       "バックアップ元はボリューム単位 (例: C:\\) で指定してください: C:\\Users",
       &ErrSourceNotVolumeRoot},
      {"UNC folder source",
       with([](Settings& s) { s.SourcePaths = Paths{"\\\\host\\share\\folder"}; }),
       "バックアップ元はボリューム単位 (例: C:\\) で指定してください: \\\\host\\share\\folder",
       &ErrSourceNotVolumeRoot},
      {"relative source", with([](Settings& s) { s.SourcePaths = Paths{"Data"}; }),
       "バックアップ元はボリューム単位 (例: C:\\) で指定してください: Data",
       &ErrSourceNotVolumeRoot},
      {"rooted source without drive", with([](Settings& s) { s.SourcePaths = Paths{"\\Windows"}; }),
       "バックアップ元はボリューム単位 (例: C:\\) で指定してください: \\Windows",
       &ErrSourceNotVolumeRoot},
      {"sources checked before commands", with([](Settings& s) {
         s.SourcePaths = Paths{"Data"};
         s.Commands[0].Condition = "Success";
       }),
       "バックアップ元はボリューム単位 (例: C:\\) で指定してください: Data",
       &ErrSourceNotVolumeRoot},
      {"command condition", with([](Settings& s) { s.Commands[1].Condition = "Success"; }),
       "コマンドの実行条件が不正です", &ErrCommandCondition},
      {"command executable", with([](Settings& s) {
         // The condition has to be one that runs, since a slot set to "never" would pass with this
         // batch file.
         s.Commands[0] = {"failure", "C:\\Tools\\run.bat", "", 60};
       }),
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません",
       &ErrCommandExecutable},
      {"command time-out", with([](Settings& s) {
         s.Commands[0] = {"success", "C:\\Tools\\run.exe", "", 91};
       }),
       "コマンドのタイムアウトは1〜90秒で指定してください", &ErrCommandTimeout},
      {"schema version after the commands", with([](Settings& s) {
         s.SchemaVersion = 2;
         s.Commands[0].Condition = "x";
       }),
       "コマンドの実行条件が不正です", &ErrCommandCondition},
      {"schema version", with([](Settings& s) { s.SchemaVersion = 2; }),
       "unsupported settings schema_version", &ErrUnsupportedSchemaVersion},
      {"schedule without weekday", with([](Settings& s) { s.Schedule.Enabled = true; }),
       "実行する曜日を1つ以上選択してください", &ErrScheduleNoWeekday},
      {"schedule time format", with([](Settings& s) { s.Schedule.Time = "9:00"; }),
       "実行時刻はHH:MM形式で指定してください", &ErrScheduleTimeFormat},
      {"schedule time range", with([](Settings& s) { s.Schedule.Time = "24:00"; }),
       "実行時刻は00:00〜23:59で指定してください", &ErrScheduleTimeRange},
      {"backend in capitals", with([](Settings& s) { s.Connection.Backend = "SMB"; }),
       "backend must be local or smb", &ErrInvalidBackend},
      {"schedule before backend", with([](Settings& s) {
         s.Connection.Backend = "";
         s.Schedule.Time = "";
       }),
       "実行時刻はHH:MM形式で指定してください", &ErrScheduleTimeFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that normalisation happens on a copy: the caller's sources must stay as typed,
    // even when validation fails.
    const Settings before = c.settings;
    auto r = c.settings.ValidateForSave();
    EXPECT_EQ(c.settings, before) << "validation changed the record";
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      // A valid row has neither an error nor a kind to look at.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The source messages vary with the path, so the kind is what identifies the failed rule.
    EXPECT_TRUE(Is(r.error(), *c.kind));
  }
}

}  // namespace
}  // namespace kv::config
