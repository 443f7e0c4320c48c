/*
 * Checks the result commands from their text helpers up to a whole run, without starting real
 * programs. FakeProcesses stands in for Windows: a test queues FakePrograms or sets faults, calls
 * Run or Matching with the fake in Options, then compares the returned values with the calls and
 * starts that the fake recorded. Programs and faults must be set up before the call. Expected
 * texts are spelled out in full, so a change of wording, order or quoting shows up here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/commandrun/commandrun.h"
#include "internal/commandrun/commandrun_internal.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/proc/command_line.h"
#include "internal/platform/proc/testing/fake_processes.h"

namespace kv::commandrun {
namespace {

using platform::testing::FakeProcesses;
using platform::testing::FakeProgram;
using namespace std::chrono_literals;

// The defaults form a valid command that runs on success, so a test passes only the parts it is
// about.
config::Command Cmd(std::string condition = "success", std::string exe = "C:\\Tools\\run.exe",
                    std::string args = "--quiet", std::int64_t timeout = 5) {
  config::Command c;
  c.Condition = std::move(condition);
  c.Executable = std::move(exe);
  c.Arguments = std::move(args);
  c.TimeoutSeconds = timeout;
  return c;
}

Env FailureEnv() {
  // Filled by position in the order of Env's fields. The generation ID is empty on purpose: its
  // variable must be passed on all the same.
  return Env{"failure", "PC-01", "", "not_run", "接続に失敗しました", "/logs/runs/backup-x.log"};
}

TEST(QuoteArgTest, WindowsQuoting) {
  struct Case {
    std::string in, want;
  };
  // Backslashes count only in front of a double quote. In the fifth case the one before the quote
  // is doubled and the quote gets its own, three in all. The trailing one in the sixth case is
  // doubled because a closing quote follows; "C:\dir\" has no blank, gets no quotes and stays as
  // it is.
  const std::vector<Case> cases = {
      {"C:\\Tools\\run.exe", "C:\\Tools\\run.exe"},
      {"C:\\Program Files\\Tool\\run.exe", "\"C:\\Program Files\\Tool\\run.exe\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteArg(c.in), c.want);
  }
  EXPECT_EQ(CommandLine(Cmd("success", "C:\\Program Files\\Tool\\run.exe", "-a \"b c\"")),
            "\"C:\\Program Files\\Tool\\run.exe\" -a \"b c\"");
  // The separating blank stays even without arguments.
  EXPECT_EQ(CommandLine(Cmd("success", "C:\\Tools\\run.exe", "")), "C:\\Tools\\run.exe ");
}

TEST(QuoteArgTest, RoundTripsThroughWindowsSplitting) {
  const std::vector<std::string> args = {
      "plain", "two words", "tab\there",   "q\"uote", "back\\slash", "trail\\", "blank trail\\",
      "\\\"",  "\"\"",      "a \\\\\"b c", "",        "日本 語"};
  for (const auto& arg : args) {
    SCOPED_TRACE(arg);
    // The program path is deliberately unquoted and splits at its blank into two entries, so the
    // argument under test must come back whole as the third.
    EXPECT_EQ(platform::CommandLineToArgv("C:\\Program Files\\x.exe " + QuoteArg(arg)),
              (std::vector<std::string>{"C:\\Program", "Files\\x.exe", arg}));
  }
  // The executable comes back whole as the program.
  EXPECT_EQ(platform::CommandLineToArgv(
                CommandLine(Cmd("success", "C:\\Program Files\\Tool\\run.exe", "-x"))),
            (std::vector<std::string>{"C:\\Program Files\\Tool\\run.exe", "-x"}));
}

TEST(WindowsDirTest, FolderOfTheExecutable) {
  EXPECT_EQ(WindowsDir("C:\\Tools\\run.exe"), "C:\\Tools");
  // A folder that is the root of a drive or a share keeps its trailing backslash, as "C:" alone
  // would mean the drive's current folder. Forward slashes come back as backslashes.
  EXPECT_EQ(WindowsDir("C:\\run.exe"), "C:\\");
  EXPECT_EQ(WindowsDir("\\\\nas\\share\\run.exe"), "\\\\nas\\share\\");
  EXPECT_EQ(WindowsDir("C:/a/b/run.exe"), "C:\\a\\b");
}

TEST(EnvironmentTest, SixVariablesReplaceInheritedOnes) {
  // Names are compared whole and without regard to case: "kelvora_result" goes while
  // "KELVORA_RESULTX" stays. "=C:=C:\" has an empty name before its first "=" and is kept;
  // "KELVORA_ERROR" has no "=", so the entire text is its name and it is dropped.
  const std::vector<std::string> service = {
      "PATH=C:\\Windows",     "kelvora_result=stale", "=C:=C:\\",     "Kelvora_Log_Path=x",
      "KELVORA_RESULTX=kept", "KELVORA_ERROR",        "TEMP=C:\\Temp"};
  EXPECT_EQ(Environment(service, FailureEnv()),
            (std::vector<std::string>{
                "PATH=C:\\Windows", "=C:=C:\\", "KELVORA_RESULTX=kept", "TEMP=C:\\Temp",
                "KELVORA_RESULT=failure", "KELVORA_MACHINE_NAME=PC-01",
                "KELVORA_GENERATION_ID=", "KELVORA_VERIFICATION_STATUS=not_run",
                "KELVORA_ERROR=接続に失敗しました", "KELVORA_LOG_PATH=/logs/runs/backup-x.log"}));
}

TEST(ResultJsonTest, Golden) {
  Result r;
  r.ExitCode = 3;
  r.Stdout = "out<1>";
  r.Stderr = "";
  r.Error = "exit status 3";
  EXPECT_EQ(
      JsonCompact(ToJson(r)),
      R"({"exit_code":3,"stdout":"out\u003c1\u003e","stderr":"","error":"exit status 3","timed_out":false})");
  // An empty error leaves its key out, whereas the empty stderr keeps its own.
  r.Error = "";
  r.ExitCode = 0;
  EXPECT_EQ(JsonCompact(ToJson(r)),
            R"({"exit_code":0,"stdout":"out\u003c1\u003e","stderr":"","timed_out":false})");
}

TEST(CappedBufferTest, KeepsTheFirstBytesAndReportsWholeWrites) {
  // With a limit of 5 the first write fits whole, the second adds "ab" and the third nothing. Each
  // still reports 3 bytes, so the writer sees no short write.
  CappedBuffer b(5);
  Bytes three = {'a', 'b', 'c'};
  EXPECT_EQ(b.Write(three), 3u);
  EXPECT_EQ(b.Write(three), 3u);
  EXPECT_EQ(b.Write(three), 3u);
  EXPECT_EQ(b.text(), "abcab");
}

class RunTest : public ::testing::Test {
 protected:
  Result RunCmd(const config::Command& c, std::stop_token stop = {}) {
    Options o;
    o.processes = &fake_;
    // The stale KELVORA_RESULT gives the tests an inherited value that has to be replaced.
    o.service_environment = std::vector<std::string>{"PATH=C:\\Windows", "KELVORA_RESULT=old"};
    o.output_grace = 50ms;
    return commandrun::Run(stop, c, FailureEnv(), o);
  }
  FakeProcesses fake_;
};

TEST_F(RunTest, StartsSuspendedInAJobAndResumes) {
  FakeProgram p;
  p.stdout_text = "hello\n";
  p.stderr_text = "warn\n";
  fake_.AddProgram(p);
  Result r = RunCmd(Cmd("success", "C:\\Program Files\\Tool\\run.exe", "-x \"a b\""));
  EXPECT_EQ(r, (Result{0, "hello\n", "warn\n", "", false}));
  // The order matters: the job and its kill-on-close limit (8192) exist before the process, and
  // the thread is resumed only after the process was assigned, so nothing the command starts can
  // run outside the job.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                               "CreateJobObject", "SetExtendedLimit 8192", "CreateProcess",
                               "OpenProcess 257 1001", "AssignProcess 1001", "SnapshotThreads",
                               "OpenThread 2 51001", "ResumeThread", "CloseJob"}));
  auto starts = fake_.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  EXPECT_EQ(s.application_name, "C:\\Program Files\\Tool\\run.exe");
  EXPECT_EQ(s.command_line, "\"C:\\Program Files\\Tool\\run.exe\" -x \"a b\"");
  EXPECT_EQ(s.current_directory, "C:\\Program Files\\Tool");
  // The sum of CREATE_NO_WINDOW (0x8000000) and CREATE_SUSPENDED (0x4).
  EXPECT_EQ(s.creation_flags, 0x8000004u);
  EXPECT_TRUE(s.hide_window);
  EXPECT_EQ(s.environment.front(), "PATH=C:\\Windows");
  EXPECT_EQ(s.environment[1], "KELVORA_RESULT=failure");
  // One inherited entry, PATH, plus the six variables; the old KELVORA_RESULT is not counted
  // twice.
  EXPECT_EQ(s.environment.size(), 7u);
  EXPECT_TRUE(fake_.running().empty());
}

TEST_F(RunTest, CapturesAtMost64KiBPerStream) {
  FakeProgram p;
  p.stdout_text = std::string(100000, 'o');
  // Marks the beginning, so the comparison below proves that the first 65536 bytes are kept and
  // not the last.
  p.stdout_text[0] = 'F';
  p.stderr_text = std::string(70000, 'e');
  fake_.AddProgram(p);
  Result r = RunCmd(Cmd());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, p.stdout_text.substr(0, 65536));
  EXPECT_EQ(r.Stderr.size(), 65536u);
  EXPECT_EQ(r.Error, "");
}

// Walks the ways a command can fail, in the order Run meets them. An exit code of -1 means that no
// process was started; 1 in the set-up failures means that one was started and then ended by Run.
TEST_F(RunTest, Failures) {
  const Error boom = platform::Win32Error(platform::ERROR_ACCESS_DENIED);
  struct Case {
    std::string label;
    config::Command command;
    std::function<void(FakeProcesses&)> arrange;
    Result want;
    bool process_started;
  };
  FakeProgram exits3;
  exits3.exit_code = 3;
  FakeProgram hangs;
  hangs.runs_until_killed = true;
  FakeProgram holds;
  holds.stdout_text = "partial";
  // The output stays open after the process has exited. Collection then gives up after the 50 ms
  // grace, keeps "partial" and reports an error although the exit code is 0.
  holds.output_outlives_process = true;
  FakeProgram missing;
  missing.start_error = platform::Win32Error(platform::ERROR_FILE_NOT_FOUND);
  // The bad commands come first and have no `arrange`. A command set to "never" is validated like
  // the others, and 91 seconds is just past the upper limit of 90.
  const std::vector<Case> cases = {
      {"condition",
       Cmd("sometimes"),
       nullptr,
       {-1, "", "", "コマンドの実行条件が不正です", false},
       false},
      {"never is still checked strictly",
       Cmd("never", "run.exe"),
       nullptr,
       {-1, "", "", "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません",
        false},
       false},
      {"line feed in arguments",
       Cmd("failure", "C:\\a.exe", "x\ny"),
       nullptr,
       {-1, "", "", "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません",
        false},
       false},
      {"time-out",
       Cmd("failure", "C:\\a.exe", "", 91),
       nullptr,
       {-1, "", "", "コマンドのタイムアウトは1〜90秒で指定してください", false},
       false},
      {"job object",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().create_job = boom; },
       {-1, "", "", "アクセスが拒否されました。", false},
       false},
      {"job limit",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().set_limit = boom; },
       {-1, "", "", "アクセスが拒否されました。", false},
       false},
      {"missing executable",
       Cmd(),
       [&](FakeProcesses& f) { f.AddProgram(missing); },
       {-1, "", "", "start C:\\Tools\\run.exe: 指定されたファイルが見つかりません。", false},
       false},
      {"open process",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().open_process = boom; },
       {1, "", "", "open command process: アクセスが拒否されました。", false},
       true},
      {"assign",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().assign = boom; },
       {1, "", "", "assign command to job object: アクセスが拒否されました。", false},
       true},
      {"snapshot",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().snapshot = boom; },
       {1, "", "", "resume command: アクセスが拒否されました。", false},
       true},
      {"no main thread",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().hide_main_threads = true; },
       {1, "", "", "resume command: command main thread not found: これ以上ファイルがありません。",
        false},
       true},
      {"open thread",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().open_thread = boom; },
       {1, "", "", "resume command: アクセスが拒否されました。", false},
       true},
      {"resume",
       Cmd(),
       [&](FakeProcesses& f) { f.faults().resume = boom; },
       {1, "", "", "resume command: アクセスが拒否されました。", false},
       true},
      {"exit code 3",
       Cmd(),
       [&](FakeProcesses& f) { f.AddProgram(exits3); },
       {3, "", "", "exit status 3", false},
       true},
      {"time-out ends the job",
       Cmd("success", "C:\\Tools\\run.exe", "", 5),
       [&](FakeProcesses& f) { f.AddProgram(hangs); },
       {1, "", "", "コマンドが5秒でタイムアウトしました", true},
       true},
      {"output held open after exit 0",
       Cmd(),
       [&](FakeProcesses& f) { f.AddProgram(holds); },
       {0, "partial", "", "command output still open after the command ended", false},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fake per case keeps faults, queued programs and recorded calls from leaking into the
    // next one.
    FakeProcesses fake;
    if (c.arrange) c.arrange(fake);
    Options o;
    o.processes = &fake;
    o.service_environment = std::vector<std::string>{};
    o.output_grace = 50ms;
    Result r = commandrun::Run({}, c.command, FailureEnv(), o);
    EXPECT_EQ(r.ExitCode, c.want.ExitCode);
    EXPECT_EQ(r.Stdout, c.want.Stdout);
    EXPECT_EQ(r.Error, c.want.Error);
    EXPECT_EQ(r.TimedOut, c.want.TimedOut);
    EXPECT_EQ(fake.starts().size(), c.process_started ? 1u : 0u);
    // However the run failed, no process may be left behind.
    EXPECT_TRUE(fake.running().empty());
    auto calls = fake.calls();
    // Cases without `arrange` are exactly the invalid commands, and those must be refused before a
    // job is made.
    if (!calls.empty() && calls.front() == "CreateJobObject" && !c.arrange) {
      ADD_FAILURE() << "job made for an invalid command";
    }
    if (c.process_started) {
      // Closing the job has to be the last step, since it ends whatever is still in there.
      EXPECT_EQ(calls.back(), "CloseJob");
    }
  }
}

TEST_F(RunTest, CallerStopEndsTheJobWithoutTimeOut) {
  FakeProgram hangs;
  hangs.runs_until_killed = true;
  fake_.AddProgram(hangs);
  std::stop_source stop;
  // The stop is requested before Run begins, yet the command is still started and then ended
  // through its job.
  stop.request_stop();
  Result r = RunCmd(Cmd(), stop.get_token());
  // Both a stop and a time-out end the job with code 1. Only a time-out sets the flag and its own
  // message; a stop leaves the plain "exit status 1".
  EXPECT_EQ(r, (Result{1, "", "", "exit status 1", false}));
  auto calls = fake_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "TerminateJob 1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "TerminateProcess 1"), calls.end());
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MatchingTest, ConditionsSummariesAndLogLines) {
  struct Case {
    std::string label;
    std::string outcome;
    std::array<std::string, 2> conditions;
    std::vector<FakeProgram> programs;
    // `summary` and `hooks` count commands that were attempted, not processes: a missing
    // executable still calls the hook and gets an entry with code -1.
    std::string summary;
    int hooks;
  };
  FakeProgram ok;
  FakeProgram exits3;
  exits3.exit_code = 3;
  FakeProgram hangs;
  hangs.runs_until_killed = true;
  FakeProgram missing;
  missing.start_error = platform::Win32Error(platform::ERROR_FILE_NOT_FOUND);
  // In "both slots on failure" the first command exits with 3 and the second runs regardless.
  // "Success" with a capital matches nothing, because the outcome is compared exactly.
  const std::vector<Case> cases = {
      {"cancelled runs nothing", "cancelled", {"failure", "success"}, {}, "", 0},
      {"empty outcome runs nothing", "", {"never", "never"}, {}, "", 0},
      {"outcome compared exactly", "Success", {"success", "success"}, {}, "", 0},
      {"both slots on failure",
       "failure",
       {"failure", "failure"},
       {exits3, ok},
       "コマンド1: 失敗（終了コード3） / コマンド2: 成功（終了コード0）",
       2},
      {"only the matching slot",
       "success",
       {"failure", "success"},
       {ok},
       "コマンド2: 成功（終了コード0）",
       1},
      {"time-out",
       "success",
       {"success", "never"},
       {hangs},
       "コマンド1: タイムアウト（終了コード1）",
       1},
      {"missing executable",
       "failure",
       {"failure", ""},
       {missing},
       "コマンド1: 失敗（終了コード-1）",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeProcesses fake;
    for (const auto& p : c.programs) fake.AddProgram(p);
    // The array index is the slot less one, so conditions[0] belongs to slot 1.
    std::array<config::Command, 2> commands = {Cmd(c.conditions[0], "C:\\a.exe", "", 2),
                                               Cmd(c.conditions[1], "C:\\b.exe", "", 2)};
    Env env = FailureEnv();
    env.Result = c.outcome;
    Options o;
    o.processes = &fake;
    o.service_environment = std::vector<std::string>{};
    o.output_grace = 50ms;
    int hooks = 0;
    std::string summary = Matching(
        {}, joblog::Writer(), [&] { ++hooks; }, commands, env, o);
    EXPECT_EQ(summary, c.summary);
    EXPECT_EQ(hooks, c.hooks);
    // A start that failed is not recorded, so the missing executable's one program gives 1 - 1 = 0
    // starts.
    EXPECT_EQ(fake.starts().size(), c.programs.size() - (c.label == "missing executable" ? 1 : 0));
  }
}

TEST(MatchingTest, RunLogLines) {
  kv::testing::TempDir tmp;
  // A fixed time, 05:59:37.123 on 2026-12-21, makes the log predictable. The milliseconds appear
  // only in the log's file name.
  FakeClock clock(Time::FromUnix(1797832777, 123000000));
  auto log = joblog::Begin(tmp.Join("logs"), "schedule", clock);
  ASSERT_TRUE(log);
  FakeProcesses fake;
  FakeProgram p;
  p.exit_code = 2;
  // Two things are tested at once: line feeds are written as \n so that an entry stays on one
  // line, and the value after "password=" is masked.
  p.stdout_text = "line1\nline2 password=abc\n";
  p.stderr_text = "エラー";
  fake.AddProgram(p);
  Options o;
  o.processes = &fake;
  o.service_environment = std::vector<std::string>{};
  std::array<config::Command, 2> commands = {Cmd("failure", "C:\\Tools\\notify.exe", "", 2),
                                             Cmd("never")};
  // A null hook is allowed. The second slot is set to "never", so it adds neither a log line nor a
  // summary entry.
  EXPECT_EQ(Matching({}, *log, nullptr, commands, FailureEnv(), o),
            "コマンド1: 失敗（終了コード2）");
  // Called directly with slot 0, as the command test does, to cover a line with empty output and
  // the time-out flag set.
  LogResult(*log, 0, -1, "", "", "コマンドが5秒でタイムアウトしました", true);
  // Writes the closing line, so it has to come before the file is read.
  log->Close("failed");
  EXPECT_EQ(Slurp(log->Path()),
            "2026-12-21 05:59:37 level=INFO msg=\"backup run started\" trigger=\"schedule\" "
            "log=\"backup-20261221T055937.123Z.log\"\n"
            "2026-12-21 05:59:37 level=INFO msg=\"command started\" slot=\"1\" "
            "condition=\"failure\" executable=\"C:\\\\Tools\\\\notify.exe\"\n"
            "2026-12-21 05:59:37 level=INFO msg=\"command finished\" slot=\"1\" exit_code=\"2\" "
            "timed_out=\"false\" error=\"exit status 2\" stdout=\"line1\\nline2 password=***\\n\" "
            "stderr=\"エラー\"\n"
            "2026-12-21 05:59:37 level=INFO msg=\"command finished\" slot=\"0\" exit_code=\"-1\" "
            "timed_out=\"true\" error=\"コマンドが5秒でタイムアウトしました\" stdout=\"\" "
            "stderr=\"\"\n"
            "2026-12-21 05:59:37 level=INFO msg=\"backup run finished\" result=\"failed\"\n");
}

}  // namespace
}  // namespace kv::commandrun
