/*
 * Exercises loading and saving of settings.json against real files in a temporary directory and
 * against fixtures in the testdata folder. Golden files fix the exact bytes of a save, and inline
 * JSON texts cover the schedule reset and the failures. Several tests hand Load a record that
 * already holds other values, which shows that it is replaced and not merged into.
 */
#include "internal/config/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/appdata/files.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/codec.h"

namespace kv::config {
namespace {

// A file that cannot be opened reads as an empty text, so a caller that compares two results must
// rule out empty ones.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TestData(const std::string& name) {
  return (std::filesystem::path(KV_TEST_SOURCE_DIR) / "testdata" / name).string();
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(appdata::AtomicWrite(path, AsBytes(text), 0600));
    return path;
  }

  kv::testing::TempDir temp_;
  std::string dir_;
};

TEST_F(FileTest, GoldenFiles) {
  struct Case {
    std::string fixture, golden;
  };
  const std::vector<Case> cases = {
      {"mixed_case.json", "mixed_case.golden"},
      {"no_weekdays.json", "no_weekdays.golden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Settings loaded;
    auto r = Load(TestData(c.fixture), loaded);
    ASSERT_TRUE(r) << r.error().message();
    const std::string out = dir_ + "/" + c.fixture;
    ASSERT_TRUE(Save(out, loaded));
    const std::string want = ReadText(TestData(c.golden));
    // An unreadable golden file gives an empty text and is reported here, before the comparison.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(ReadText(out), want);
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode but keeps setuid, setgid and sticky along with
    // the permissions, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The written file loads to the same record and saves to the same bytes.
    auto again = Load(out);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, loaded);
    ASSERT_TRUE(Save(out, *again));
    EXPECT_EQ(ReadText(out), want);
  }
}

TEST_F(FileTest, MixedCaseFixtureDecodes) {
  auto s = Load(TestData("mixed_case.json"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->LogLevel, "warn");  // last of the duplicates
  EXPECT_EQ(s->SourcePath, "");    // two sources
  EXPECT_EQ(s->Commands[1], (Command{"", "", "", 0}));
  EXPECT_FALSE(s->Exclude.Folders.has_value());
  EXPECT_EQ(s->Exclude.Patterns, std::vector<std::string>{});
  EXPECT_EQ(s->Schedule.Weekdays,
            (std::array<bool, 7>{false, true, false, false, false, true, false}));
  EXPECT_EQ(s->Schedule.ActivationTime(), kv::Time::FromUnix(1796083200, 500000000));
}

TEST_F(FileTest, MissingWeekdaysResetsTheSchedule) {
  struct Case {
    std::string name, json;
  };
  // The bad time loads without error because the schedule is reset before the shape check sees it.
  // The key "Weekdays" is decoded by the codec, which ignores case, but does not count as weekdays
  // for Load, so that schedule is reset as well.
  const std::vector<Case> cases = {
      {"no weekdays", R"({"schedule":{"enabled":true,"time":"07:30"}})"},
      {"no weekdays, bad time", R"({"schedule":{"enabled":true,"time":"25:00"}})"},
      {"capitalised weekdays",
       R"({"schedule":{"enabled":true,"Weekdays":[true,true],"time":"07:30"}})"},
      {"no schedule", R"({"log_level":"info"})"},
      {"null schedule", R"({"schedule":null})"},
      {"a later null schedule forgets weekdays",
       R"({"schedule":{"weekdays":[true],"enabled":true},"schedule":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Load(Write("settings.json", c.json));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Schedule, Schedule{});
  }
  // Weekdays in an earlier "schedule" member (any case) still count.
  auto s = Load(Write(
      "settings.json",
      R"({"Schedule":{"weekdays":[false,true]},"schedule":{"enabled":true,"time":"07:30"}})"));
  ASSERT_TRUE(s) << s.error().message();
  // The two objects merge: the days come from the first, the switch and the time from the second.
  // The enabled schedule passes the shape check only because day 1 survived.
  EXPECT_TRUE(s->Schedule.Enabled);
  EXPECT_TRUE(s->Schedule.Weekdays[1]);
  EXPECT_EQ(s->Schedule.Time, "07:30");
}

TEST_F(FileTest, NullAndEmptyLoadAsDefaults) {
  const std::string defaults = ReadText(TestData("defaults.golden"));
  EXPECT_EQ(Encode(Defaults()), defaults);
  for (const char* name : {"null.json", "empty.json"}) {
    SCOPED_TRACE(name);
    Settings s;
    // A leftover that Load has to overwrite; it would show up in both comparisons below.
    s.LogLevel = "garbage";
    ASSERT_TRUE(Load(TestData(name), s));
    EXPECT_EQ(s, Defaults());
    EXPECT_EQ(Encode(s), defaults);
  }
}

TEST_F(FileTest, MissingFileGivesDefaults) {
  Settings s;
  s.LogLevel = "debug";
  // The folder is missing as well as the file, which also counts as not found.
  ASSERT_TRUE(Load(dir_ + "/absent/settings.json", s));
  EXPECT_EQ(s, Defaults());
}

TEST_F(FileTest, LoadErrorsKeepARecord) {
  Settings s;
  // A folder in place of the file: a read error other than not-found.
  ASSERT_EQ(::mkdir((dir_ + "/folder").c_str(), 0700), 0);
  // One record serves all the calls below: each Load starts by resetting it to the defaults, so
  // nothing carries over from the call before.
  auto r = Load(dir_ + "/folder", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir_ + "/folder: Is a directory");
  EXPECT_EQ(s, Defaults());

  r = Load(Write("bad.json", "{\"log_level\":"), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  EXPECT_EQ(s, Defaults());

  r = Load(Write("empty.json", ""), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(s, Defaults());

  // A decoding error comes back with the record decoded so far.
  r = Load(Write("type.json", R"({"retention_max_generations":"3","log_level":"debug"})"), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "retention_max_generations: json: expected a number");
  // The bad member comes first in the text, yet log_level is already set: decoding follows the
  // record's order, in which log_level precedes retention_max_generations.
  EXPECT_EQ(s.LogLevel, "debug");

  // A shape error comes back with the normalised record.
  r = Load(Write("shape.json", R"({"schema_version":2,"source_paths":["c:\\","C:\\x"]})"), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported settings schema_version");
  // Normalising ran before the version check failed: C:\x is dropped beside its own volume c:\,
  // and the one source left is also stored in SourcePath.
  EXPECT_EQ(s.SourcePath, "c:\\");
  EXPECT_EQ(s.SourcePaths, std::vector<std::string>{"c:\\"});

  r = Load(Write("backend.json", R"({"connection":{"backend":"SMB"}})"), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backend must be local or smb");

  // Only the non-strict command rules apply on load: one slot leaves the other cleared.
  r = Load(Write("one.json", R"({"commands":[{"condition":"never"}]})"), s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.Commands[1], (Command{"", "", "", 0}));
}

TEST_F(FileTest, SaveRefusesInvalidSettingsAndKeepsTheFile) {
  const std::string path = dir_ + "/settings.json";
  // The defaults name no destination; validation fails before the write, so no file appears.
  auto r = Save(path, Defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "保存先を入力してください");
  EXPECT_FALSE(std::filesystem::exists(path));

  Settings s = Defaults();
  s.Connection.Path = "D:\\Backups";
  s.SourcePaths = std::vector<std::string>{"c:\\", "C:\\Users"};
  const Settings before = s;
  ASSERT_TRUE(Save(path, s));
  EXPECT_EQ(s, before) << "Save changed the caller's record";
  const std::string first = ReadText(path);
  EXPECT_EQ(first.find("\"source_excludes\""), std::string::npos);
  EXPECT_NE(first.find("\"source_path\": \"c:\\\\\""), std::string::npos);
  ASSERT_TRUE(first.ends_with("}\n"));
  EXPECT_FALSE(first.ends_with("\n\n"));

  s.SourcePaths = std::vector<std::string>{"C:\\Users"};
  r = Save(path, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "バックアップ元はボリューム単位 (例: C:\\) で指定してください: C:\\Users");
  EXPECT_EQ(ReadText(path), first);
}

TEST_F(FileTest, SaveReportsTheWriteError) {
  Settings s = Defaults();
  s.Connection.Path = "D:\\Backups";
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  // A folder with the target's name makes the final rename of the atomic write fail.
  ASSERT_EQ(::mkdir((dir_ + "/settings.json").c_str(), 0700), 0);
  auto r = Save(dir_ + "/settings.json", s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
}

}  // namespace
}  // namespace kv::config
