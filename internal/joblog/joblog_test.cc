/*
 * Tests the run logs from beginning to end: naming, line format, the "current" marker, rotation,
 * listing and reading. Begin creates a log and names it in the marker, the writer appends lines,
 * and Close ends the log, clears the marker if it is its own and rotates old files. A fake clock
 * fixes names and line times, while many tests put files straight into the runs folder to set up
 * states that a writer would not leave.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "internal/base/clock.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/joblog/joblog_internal.h"
#include "internal/joblog/runlog.h"

namespace kv::joblog {
namespace {

// 2026-12-21T05:59:37.123456789Z
const Time kStart = Time::FromUnix(1797832777, 123456789);

// A file that cannot be opened gives an empty string, the same as an empty file, so tests of
// presence use Exists instead.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content. The temporary stream is destroyed at the end of the statement, so the
// file is closed before the next step; the folder must exist already.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class JoblogTest : public ::testing::Test {
 protected:
  std::string Runs() const { return Dir(logs_); }
  std::string RunsFile(const std::string& name) const { return Runs() + "/" + name; }

  kv::testing::TempDir tmp_;
  // Initialized from tmp_, which must therefore stay declared before it.
  std::string logs_ = tmp_.Join("logs");
  FakeClock clock_{kStart};
};

TEST(RunLogNameTest, NamesAndParsing) {
  // The fraction is cut to milliseconds, not rounded: 123456789 ns gives ".123", and a whole
  // second still gets ".000".
  EXPECT_EQ(RunLogName(kStart), "backup-20261221T055937.123Z.log");
  EXPECT_EQ(RunLogName(Time::FromUnix(1797832777)), "backup-20261221T055937.000Z.log");
  struct Case {
    std::string name;
    std::optional<Time> want;
  };
  // The prefix and suffix are optional, but the time must be a real one: 29 February passes in
  // 2024 and fails in 2023, and month 13 and hour 24 fail. A fraction needs exactly three digits,
  // and the "T" and the final "Z" are required.
  const std::vector<Case> cases = {
      {"backup-20261221T055937.123Z.log", Time::FromUnix(1797832777, 123000000)},
      {"backup-20261221T055937Z.log", Time::FromUnix(1797832777)},
      {"20261221T055937.123Z", Time::FromUnix(1797832777, 123000000)},
      {"backup-20240229T000000Z.log", Time::FromUnix(1709164800)},
      {"backup-manual.log", std::nullopt},
      {"backup-20230229T000000Z.log", std::nullopt},
      {"backup-20261321T055937Z.log", std::nullopt},
      {"backup-20261221T245937Z.log", std::nullopt},
      {"backup-20261221T055937.12Z.log", std::nullopt},
      {"backup-20261221 055937Z.log", std::nullopt},
      {"backup-20261221T055937.123.log", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRunName(c.name), c.want);
  }
}

TEST_F(JoblogTest, GoldenLines) {
  auto w = Begin(logs_, "schedule", clock_);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Name(), "backup-20261221T055937.123Z.log");
  EXPECT_EQ(w->Path(), RunsFile(w->Name()));
  EXPECT_EQ(Slurp(RunsFile("current")), "backup-20261221T055937.123Z.log\n");

  // 65 seconds take the line time from 05:59:37 to 06:00:42, while the log keeps the name from its
  // start.
  clock_.Advance(std::chrono::seconds(65));
  w->Info("snapshot created", "volume", "C:\\", "count", 3, "ok", true);
  // Secrets are masked in the message and in values alike, the second one only up to its comma.
  // The last key has no value and is left out of the line.
  w->Warn("connect password=hunter2 failed", "detail", "token: abc, next", "dangling");
  // The explicit length builds the two raw bytes, which must come out as \x01 and \xff; quotes,
  // backslashes and tabs are escaped too.
  w->Error("バックアップに失敗しました", "error", kv::Error("open \"x\": tab\there"), "bytes",
           std::string("\x01\xff", 2));
  w->Close("completed");
  // A closed writer ignores further lines, so the result line stays the last one.
  w->Info("after close");

  EXPECT_EQ(Slurp(w->Path()),
            "2026-12-21 05:59:37 level=INFO msg=\"backup run started\" trigger=\"schedule\" "
            "log=\"backup-20261221T055937.123Z.log\"\n"
            "2026-12-21 06:00:42 level=INFO msg=\"snapshot created\" volume=\"C:\\\\\" "
            "count=\"3\" ok=\"true\"\n"
            "2026-12-21 06:00:42 level=WARN msg=\"connect password=*** failed\" "
            "detail=\"token: ***, next\"\n"
            "2026-12-21 06:00:42 level=ERROR msg=\"バックアップに失敗しました\" "
            "error=\"open \\\"x\\\": tab\\there\" bytes=\"\\x01\\xff\"\n"
            "2026-12-21 06:00:42 level=INFO msg=\"backup run finished\" result=\"completed\"\n");
  EXPECT_FALSE(Exists(RunsFile("current")));
  struct stat st {};
  ASSERT_EQ(stat(w->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0200u);  // never read-only
}

TEST_F(JoblogTest, SecondBeginInTheSameMillisecondFails) {
  auto first = Begin(logs_, "manual", clock_);
  ASSERT_TRUE(first);
  // The clock has not moved, so both logs would have the same name; the second must fail rather
  // than append to or replace the first.
  auto second = Begin(logs_, "command_test", clock_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsExist(second.error())) << second.error().message();
  // The first log keeps its line and the marker.
  EXPECT_EQ(Slurp(RunsFile("current")), first->Name() + "\n");
}

TEST_F(JoblogTest, AbsentWriterDoesNothing) {
  // A default-constructed writer tests false, and its calls have no effect, so callers can log
  // without checking; not even the folder is made.
  Writer w;
  EXPECT_FALSE(w);
  w.Info("x", "k", "v");
  w.Close("failed");
  EXPECT_EQ(w.Name(), "");
  EXPECT_EQ(w.Path(), "");
  EXPECT_FALSE(Exists(Runs()));
}

TEST_F(JoblogTest, CloseWithoutResultAndMarkerOfALaterLog) {
  auto a = Begin(logs_, "schedule", clock_);
  ASSERT_TRUE(a);
  // One millisecond is the smallest step that gives the second log a different name.
  clock_.Advance(std::chrono::milliseconds(1));
  auto b = Begin(logs_, "command_test", clock_);  // a command test during the job
  ASSERT_TRUE(b);
  a->Close("");
  // The marker names the later log and stays.
  EXPECT_EQ(ActiveName(logs_), b->Name());
  EXPECT_EQ(Slurp(a->Path()).find("finished"), std::string::npos);
  // The marker names this log, so its own Close clears it.
  b->Close("command_test");
  EXPECT_EQ(ActiveName(logs_), "");

  // An empty result word still clears this log's own marker.
  clock_.Advance(std::chrono::milliseconds(1));
  auto c = Begin(logs_, "schedule_start_failure", clock_);
  ASSERT_TRUE(c);
  EXPECT_EQ(ActiveName(logs_), c->Name());
  c->Close("");
  EXPECT_EQ(ActiveName(logs_), "");
  EXPECT_FALSE(Exists(RunsFile("current")));
}

// Close keeps the ten newest logs and, beyond those, the one the marker names. Here that leaves
// eleven of twelve: the new log, old[10] down to old[2], and old[0].
TEST_F(JoblogTest, RotationKeepsTenAndTheMarkedOne) {
  ASSERT_TRUE(MakeDirs(Runs(), 0700));
  // Eleven older logs, the oldest first.
  std::vector<std::string> old;
  for (int i = 0; i < 11; ++i) {
    // i = 0 is eleven days before the start and i = 10 one day before it.
    old.push_back(RunLogName(kStart - std::chrono::hours(24 * (11 - i))));
    Put(RunsFile(old.back()), "x\n");
  }
  auto w = Begin(logs_, "schedule", clock_);
  ASSERT_TRUE(w);
  // Written after Begin, which would otherwise overwrite it with the new log's name. As it names
  // another log, Close leaves it in place.
  Put(RunsFile("current"), old[0] + "\n");  // a process that ended without Close
  Put(RunsFile("notes.txt"), "kept\n");
  w->Close("completed");
  auto list = List(logs_);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& info : *list) names.push_back(info.Name);
  std::vector<std::string> want = {w->Name()};
  for (int i = 10; i >= 2; --i) want.push_back(old[i]);
  want.push_back(old[0]);
  EXPECT_EQ(names, want);
  // The only log that is neither among the ten newest nor marked.
  EXPECT_FALSE(Exists(RunsFile(old[1])));
  EXPECT_TRUE(Exists(RunsFile("notes.txt")));
  EXPECT_TRUE(list->back().Active);
}

TEST_F(JoblogTest, RotateOrdersByNameTimeThenModificationTime) {
  ASSERT_TRUE(MakeDirs(Runs(), 0700));
  auto at = [&](const std::string& name, std::int64_t mtime) {
    Put(RunsFile(name), "x");
    // Access and modification time are both set, since utimensat takes the pair.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, RunsFile(name).c_str(), times, 0), 0);
  };
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::int64_t>> files;  // name, modification time
    int keep;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"names with times order by them, not by the files' times",
       {{"backup-20260101T000000Z.log", 3000}, {"backup-20260102T000000.000Z.log", 1000}},
       1,
       {"backup-20260102T000000.000Z.log"}},
      {"names without a time order by the files' times",
       {{"backup-a.log", 2000}, {"backup-b.log", 500}, {"backup-c.log", 1000}},
       2,
       {"backup-a.log", "backup-c.log"}},
      {"keep below one means ten",
       {{"backup-a.log", 1}, {"backup-b.log", 2}},
       0,
       {"backup-a.log", "backup-b.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one folder, so it is emptied first; leftovers would count towards the number
    // kept.
    auto before = ListFileNames(Runs());
    ASSERT_TRUE(before);
    for (const auto& name : *before) unlink(RunsFile(name).c_str());
    for (const auto& [name, mtime] : c.files) at(name, mtime);
    // In the first case the log of 2 January stays although its file time, 1000, is older than
    // 3000. In the second the file time 500 is the oldest of three and goes.
    ASSERT_TRUE(Rotate(Runs(), c.keep));
    auto after = ListFileNames(Runs());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.kept);
  }
  // A missing folder counts as nothing to rotate, not as a failure.
  EXPECT_TRUE(Rotate(tmp_.Join("missing"), 10));
}

TEST_F(JoblogTest, List) {
  // Before the first run there is no folder, and the list is empty rather than an error.
  auto none = List(logs_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A folder is not listed even when its name fits; this call also makes the runs folder itself.
  // The capitalized prefix and the .txt name below are left out as well.
  ASSERT_TRUE(MakeDirs(Runs() + "/backup-folder.log", 0700));
  Put(RunsFile("backup-20261221T055937Z.log"), "12345");
  Put(RunsFile("backup-20261221T055937.000Z.log"), "1");
  Put(RunsFile("backup-manual.log"), "12");
  Put(RunsFile("Backup-20261221T055937Z.log"), "");
  Put(RunsFile("backup-20261221T055937Z.txt"), "");
  // Spaces and line ends around the name in the marker are ignored when the active log is looked
  // up.
  Put(RunsFile("current"), "  backup-manual.log \r\n");
  timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, RunsFile("backup-manual.log").c_str(), times, 0), 0);

  auto list = List(logs_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Equal start times: the greater name first.
  EXPECT_EQ((*list)[0].Name, "backup-20261221T055937Z.log");
  EXPECT_EQ((*list)[0].Size, 5);
  EXPECT_EQ((*list)[0].StartedAt, Time::FromUnix(1797832777));
  EXPECT_EQ((*list)[0].Path, RunsFile("backup-20261221T055937Z.log"));
  EXPECT_EQ((*list)[1].Name, "backup-20261221T055937.000Z.log");
  EXPECT_EQ((*list)[2].Name, "backup-manual.log");
  // This name holds no time, so the file's modification time stands in, down to its nanoseconds.
  EXPECT_EQ((*list)[2].StartedAt, Time::FromUnix(1700000000, 5));
  EXPECT_TRUE((*list)[2].Active);
  EXPECT_FALSE((*list)[0].Active);
}

TEST_F(JoblogTest, ReadNames) {
  ASSERT_TRUE(MakeDirs(Runs(), 0700));
  Put(RunsFile("backup-1.log"), "a\nb\r\n");
  struct Case {
    std::string name;
    std::string want;  // empty: failure
    std::string error;
  };
  // Only the last part of a name counts, after surrounding blanks, folders with either slash and a
  // drive prefix are dropped. Each line feed gains a carriage return, so "b\r\n" becomes
  // "b\r\r\n". A well-formed name without a file reports the open error instead.
  const std::vector<Case> cases = {
      {"backup-1.log", "a\r\nb\r\r\n", ""},
      {"  backup-1.log\t", "a\r\nb\r\r\n", ""},
      {"..\\backup-1.log", "a\r\nb\r\r\n", ""},
      {"../../backup-1.log", "a\r\nb\r\r\n", ""},
      {"C:backup-1.log", "a\r\nb\r\r\n", ""},
      {"backup-1.txt", "", "invalid log name"},
      {"other-1.log", "", "invalid log name"},
      {"", "", "invalid log name"},
      {".", "", "invalid log name"},
      {"..", "", "invalid log name"},
      {"\\", "", "invalid log name"},
      {"backup-2.log", "", "open " + RunsFile("backup-2.log") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Read(logs_, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, c.want);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.error);
    }
  }
  // The error can be recognized by identity, not just by its text.
  EXPECT_TRUE(Is(Read(logs_, "x.log").error(), ErrInvalidLogName));
}

TEST_F(JoblogTest, ReadCutsLargeLogs) {
  ASSERT_TRUE(MakeDirs(Runs(), 0700));
  const std::size_t limit = static_cast<std::size_t>(kReadLimit);
  struct Case {
    std::string label;
    std::string content;
    std::string want;
  };
  // Exactly the limit in size, so nothing is cut; the result is one byte longer because of the
  // added carriage return.
  std::string exact = std::string(limit - 1, 'a') + "\n";
  // The size is 1 + 100 + 1 + (limit - 102) + 1 = limit + 1. Keeping the last limit bytes drops
  // the "x", and the rest of that broken line goes too, so the text resumes at a line start.
  std::string one_more = "x" + std::string(100, 'b') + "\n" + std::string(limit - 102, 'c') + "\n";
  // The size is limit + 2, so "zz" is dropped. The only line feed left is the last byte; cutting
  // up to it would leave nothing, so the whole tail is kept.
  std::string only_last_lf = "zz" + std::string(limit - 1, 'd') + "\n";
  const std::vector<Case> cases = {
      {"exactly the limit", exact, std::string(limit - 1, 'a') + "\r\n"},
      {"one byte more", one_more, "…(先頭を省略)\r\n" + std::string(limit - 102, 'c') + "\r\n"},
      {"only line feed is the last byte", only_last_lf,
       "…(先頭を省略)\r\n" + std::string(limit - 1, 'd') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Put(RunsFile("backup-big.log"), c.content);
    auto text = Read(logs_, "backup-big.log");
    ASSERT_TRUE(text) << text.error().message();
    // Compared by size first and then as a bool, so a mismatch prints at most 40 bytes instead of
    // the whole text.
    EXPECT_EQ(text->size(), c.want.size());
    EXPECT_TRUE(*text == c.want) << text->substr(0, 40);
  }
}

}  // namespace
}  // namespace kv::joblog
