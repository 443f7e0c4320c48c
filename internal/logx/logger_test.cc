/*
 * Tests the service log by writing to real files in temporary folders and comparing what they then
 * hold. A fake clock fixes the time stamp, so several tests can compare the whole file text
 * exactly. The clock belongs to the fixture and outlives the loggers, which are locals of the test
 * bodies. The table tests open a new folder for each case, because logs are appended to and lines
 * of an earlier case would otherwise be read again.
 */
#include "internal/logx/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/logx/redacting_writer.h"

namespace kv::logx {
namespace {

using kv::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2025-01-02T03:04:05Z.
constexpr std::int64_t kFixedUnix = 1735787045;

class LoggerTest : public ::testing::Test {
 protected:
  // The fraction of 999 ms shows that stamps are cut to the second: rounding would give 03:04:06.
  LoggerTest() : clock_(Time::FromUnix(kFixedUnix, 999000000)) {}

  OpenedLog Open(std::string_view level = "info") {
    // On the first call the logs folder does not exist, so Init has to create it. EXPECT is used
    // because the ASSERT macros return without a value and do not compile in a function that
    // returns one.
    auto opened = Init(dir_.path() + "/logs", "vigil", level, clock_);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }
  std::string LogText() { return ReadFile(dir_.path() + "/logs/vigil.log"); }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(LoggerTest, LinesAreWrittenExactly) {
  const std::vector<std::string> list = {"C:\\", "D:\\データ"};
  struct Case {
    std::string name;
    std::function<void(const Logger&)> call;
    std::string want;
  };
  // The expected text starts after the time stamp. In the cases with a keyword key, such as
  // master-key with "two words", the value alone holds no keyword, so the masking has to come from
  // the pass over the whole line; an empty value stays empty. The invalid byte 0xff must come out
  // as the four characters \xff.
  const std::vector<Case> cases = {
      {"message and pair", [](const Logger& l) { l.Info("scheduler started", "component", "ipc"); },
       "level=INFO msg=\"scheduler started\" component=\"ipc\""},
      {"value kinds",
       [&](const Logger& l) {
         // Values become text before they are quoted: -7 gives "-7", true gives "true", and list
         // elements are joined by one blank inside brackets, with the backslashes then doubled by
         // the quoting.
         l.Warn("kinds", "count", 42, "neg", std::int64_t{-7}, "ok", true, "no", false, "err",
                kv::Error("open x: denied"), "list", std::span<const std::string>(list), "empty",
                std::vector<std::string>{});
       },
       "level=WARN msg=\"kinds\" count=\"42\" neg=\"-7\" ok=\"true\" no=\"false\" "
       "err=\"open x: denied\" list=\"[C:\\\\ D:\\\\データ]\" empty=\"[]\""},
      {"trailing key dropped", [](const Logger& l) { l.Error("odd", "a", "1", "dangling"); },
       "level=ERROR msg=\"odd\" a=\"1\""},
      {"line feed stays inside the quotes",
       [](const Logger& l) { l.Info("line one\nline two\ttab"); },
       "level=INFO msg=\"line one\\nline two\\ttab\""},
      {"Japanese stands unescaped",
       [](const Logger& l) { l.Info("バックアップを開始しました", "対象", "C:\\"); },
       "level=INFO msg=\"バックアップを開始しました\" 対象=\"C:\\\\\""},
      {"password in the message", [](const Logger& l) { l.Info("login password=hunter2 for bob"); },
       "level=INFO msg=\"login password=*** for bob\""},
      {"quoted password in the message",
       [](const Logger& l) { l.Info("set password=\"correct horse\" done"); },
       "level=INFO msg=\"set password=\\\"***\\\" done\""},
      {"token in a value",
       [](const Logger& l) { l.Info("m", "detail", "token: abc123; rest of it"); },
       "level=INFO msg=\"m\" detail=\"token: ***; rest of it\""},
      {"master-key key, any case", [](const Logger& l) { l.Info("m", "MaStEr-KeY", "0011"); },
       "level=INFO msg=\"m\" MaStEr-KeY=\"***\""},
      {"keyword key, value with blanks",
       [](const Logger& l) { l.Info("m", "master-key", "two words"); },
       "level=INFO msg=\"m\" master-key=\"***\""},
      {"keyword key, value with a quote", [](const Logger& l) { l.Info("m", "token", "a\"b c"); },
       "level=INFO msg=\"m\" token=\"***\""},
      {"keyword key, value ending in a backslash",
       [](const Logger& l) { l.Info("m", "user_token", "ab\\", "next", "v"); },
       "level=INFO msg=\"m\" user_token=\"***\" next=\"v\""},
      {"keyword key, Japanese value",
       [](const Logger& l) { l.Info("m", "password", "秘密　の 言葉"); },
       "level=INFO msg=\"m\" password=\"***\""},
      {"keyword key, empty value", [](const Logger& l) { l.Info("m", "token", ""); },
       "level=INFO msg=\"m\" token=\"\""},
      {"secret inside a JSON value",
       [](const Logger& l) { l.Info("m", "body", "{\"password\":\"p w\",\"user\":\"bob\"}"); },
       "level=INFO msg=\"m\" body=\"{\\\"password\\\":\\\"***\\\",\\\"user\\\":\\\"bob\\\"}\""},
      {"invalid bytes", [](const Logger& l) { l.Info("bad \xff byte"); },
       "level=INFO msg=\"bad \\xff byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = Init(dir.path(), "vigil", "debug", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    c.call(opened->logger);
    EXPECT_EQ(ReadFile(dir.path() + "/vigil.log"), "2025/01/02 03:04:05 " + c.want + "\n");
  }
}

TEST_F(LoggerTest, LevelTextSelectsLines) {
  struct Case {
    std::string level;
    std::string want;  // first letters of the levels written
  };
  const std::vector<Case> cases = {
      {"WARN", "WE"}, {"Trace", "DIWE"}, {"debug", "DIWE"}, {"info", "IWE"},    {"warning", "IWE"},
      {"", "IWE"},    {"error", "E"},    {"ERROR", "E"},    {"verbose", "IWE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + c.level);
    TempDir dir;
    auto opened = Init(dir.path(), "helm", c.level, clock_);
    ASSERT_TRUE(opened);
    const Logger& log = opened->logger;
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::string got;
    std::istringstream lines(ReadFile(dir.path() + "/helm.log"));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("level=");
      ASSERT_NE(at, std::string::npos);
      // Skipping the six characters of "level=" makes "level=WARN" add W, so the order of the
      // lines is checked as well.
      got += line[at + 6];
    }
    EXPECT_EQ(got, c.want);
  }
}

struct Counting {
  // A pointer, because pairs are passed by const reference and the const operator must still count
  // in the test's variable.
  int* conversions;
  operator Value() const {  // NOLINT
    ++*conversions;
    return Value("x");
  }
};

TEST_F(LoggerTest, FilteredCallsFormatNothing) {
  auto opened = Open("warn");
  int conversions = 0;
  // Log returns on the level before it builds the array of Values, so the operator is not called.
  opened.logger.Info("skipped", "k", Counting{&conversions});
  EXPECT_EQ(conversions, 0);
  opened.logger.Warn("kept", "k", Counting{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(LogText(), "2025/01/02 03:04:05 level=WARN msg=\"kept\" k=\"x\"\n");
}

TEST_F(LoggerTest, NullLoggerDoesNothing) {
  Logger log;
  EXPECT_FALSE(log);
  // The null check in Log stands before both of its branches, with and without pairs; Emit would
  // dereference the absent output.
  log.Debug("d", "k", 1);
  log.Info("i", "k", "v");
  log.Warn("w");
  log.Error("e", "err", kv::Error("x"));
}

TEST_F(LoggerTest, LinesAfterCloseAreDropped) {
  auto opened = Open();
  opened.logger.Info("before");
  ASSERT_TRUE(opened.file.Close());
  // The logger still shares the closed writer, so this call reaches it and the failed write is
  // ignored.
  opened.logger.Info("after");
  EXPECT_TRUE(opened.file.Close());
  EXPECT_EQ(LogText(), "2025/01/02 03:04:05 level=INFO msg=\"before\"\n");
}

TEST_F(LoggerTest, ReopeningAppends) {
  {
    auto opened = Open();
    opened.logger.Info("first");
  }
  // The first log was closed by LogFile's destructor at the end of the scope. 61 seconds change
  // both minute and second, from 03:04:05 to 03:05:06.
  clock_.Advance(std::chrono::seconds(61));
  auto opened = Open();
  opened.logger.Info("second");
  EXPECT_EQ(LogText(),
            "2025/01/02 03:04:05 level=INFO msg=\"first\"\n"
            "2025/01/02 03:05:06 level=INFO msg=\"second\"\n");
}

TEST_F(LoggerTest, CreatesPrivateFolderAndFile) {
  auto opened = Init(dir_.path() + "/a/b/logs", "spyglass", "info", clock_);
  ASSERT_TRUE(opened) << opened.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/a/b/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Parents made on the way must get the same mode as the last folder. The mask 0777 drops the
  // file type bits.
  ASSERT_EQ(::stat((dir_.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_.path() + "/a/b/logs/spyglass.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, InitFailures) {
  const std::string file = dir_.path() + "/plain";
  std::ofstream(file) << "x";
  // The parent is a regular file, so creating the folder fails, and the message names that parent,
  // not the full path.
  auto not_dir = Init(file + "/logs", "vigil", "info", clock_);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "mkdir " + file + ": Not a directory");

  // A folder under the log's own name makes the open for writing fail. Unlike a missing
  // permission, this stops root too.
  ASSERT_EQ(::mkdir((dir_.path() + "/vigil.log").c_str(), 0700), 0);
  auto is_dir = Init(dir_.path(), "vigil", "info", clock_);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "open " + dir_.path() + "/vigil.log: Is a directory");
}

TEST_F(LoggerTest, WriterMasksTheWholeLine) {
  const std::string path = dir_.path() + "/w.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  RedactingWriter writer(fd, path);
  // Logger::Emit is bypassed, so the masking seen is the writer's own. "abc" and "***" are equally
  // long, so the count equals the input size as well.
  auto n = writer.Write("2025/01/02 03:04:05 token=abc x=\"y\"\n");
  ASSERT_TRUE(n) << n.error().message();
  const std::string want = "2025/01/02 03:04:05 token=*** x=\"y\"\n";
  EXPECT_EQ(*n, want.size());
  ASSERT_TRUE(writer.Close());
  auto after = writer.Write("more\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write " + path + ": file already closed");
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(ReadFile(path), want);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  auto opened = Open();
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string filler(300, 'f');
  {
    // The jthreads join when this scope ends, so the lines are all written before the log is read,
    // and `opened` outlives the threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          opened.logger.Info("tick", "thread", t, "seq", i, "pad", filler, "token", "abc");
        }
      });
    }
  }
  std::vector<std::vector<int>> seen(kThreads);
  std::istringstream lines(LogText());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1, i = -1;
    // Room for 300 characters and the terminating null, matching the width in %300[f]. sscanf
    // extracts the thread and sequence numbers, and the comparison after it checks the rest of the
    // line, including the masked token.
    char pad[301] = {};
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "2025/01/02 03:04:05 level=INFO msg=\"tick\" thread=\"%d\" seq=\"%d\" "
                          "pad=\"%300[f]\"",
                          &t, &i, pad),
              3)
        << line;
    ASSERT_EQ(line, "2025/01/02 03:04:05 level=INFO msg=\"tick\" thread=\"" + std::to_string(t) +
                        "\" seq=\"" + std::to_string(i) + "\" pad=\"" + filler +
                        "\" token=\"***\"");
    seen[t].push_back(i);
  }
  // 8 threads with 400 lines each make 3200; a lost line would lower the count.
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t][i], i);  // each thread's order kept
  }
}

}  // namespace
}  // namespace kv::logx
