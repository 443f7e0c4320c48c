/*
 * Runs CommandTester against real shell scripts, real log files and a real job manager, while the
 * clock and the host name are fakes. The fixture maps C: to a temporary folder, writes each script
 * there and passes it to Test as a command with an .exe path. The tests then compare the reply,
 * the run log on disk and the state of the command lock. Since the clock stands still unless a
 * test advances it, log names and time stamps can be written out in full.
 */
#include "internal/scheduler/command_test_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/joblog/runlog.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/sys/testing/fake_host_info.h"

namespace kv::scheduler {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The empty braces are a default stop token, which never asks the command to stop.
ipc::Context Privileged(bool privileged = true) { return ipc::Context{{}, privileged}; }

// A command test over real processes: C: is a temporary folder, so that a small
// script at C:\Tools\<name> is the command's executable.
class CommandTestRunTest : public ::testing::Test {
 protected:
  // The manager gets a lambda that looks up runner_ when a job runs, not a copy of it. A test can
  // therefore set runner_ after construction, and must do so before it starts a job, because
  // calling an empty std::function throws.
  CommandTestRunTest()
      : jobs_(
            logx::Logger{}, "info",
            [this](job::Manager& m, job::RunArgs args) { runner_(m, std::move(args)); }, clock_) {
    platform::MachineDescription machine;
    platform::DriveLetter c;
    c.letter = 'C';
    // With this root, C:\Tools\report.exe is the file c/Tools/report.exe in the temporary folder.
    c.root = dir_.Join("c");
    machine.letters.push_back(c);
    processes_ = platform::NewLocalProcesses(machine, platform::JobMode::kAuto);
    host_.SetComputerName(std::string("PC-01"));
    CommandTestOptions options;
    options.clock = &clock_;
    options.host = &host_;
    options.run.processes = processes_.get();
    // A fixed environment keeps the developer's own variables out of the output; PATH is what lets
    // the scripts find env, grep, sort and sleep.
    options.run.service_environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    // Built last because it keeps references to command_mu_ and jobs_ and a plain pointer to the
    // process runner. As the last member it is also destroyed first.
    tester_ = std::make_unique<CommandTester>(logs(), command_mu_, jobs_, options);
    EXPECT_EQ(MakeDirs(dir_.Join("c/Tools"), 0755).has_value(), true);
  }

  std::string logs() const { return dir_.Join("logs"); }

  // A shell script as the program under test, at C:\Tools\<name>.
  config::Command Script(const std::string& name, const std::string& condition,
                         const std::string& body, const std::string& args = "") {
    const std::string path = dir_.Join("c/Tools/" + name);
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete, and no longer open for writing, before it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    // The name must end in .exe to pass the command check, although the file is a shell script.
    // The time-out of 10 seconds bounds a script that hangs.
    return config::Command{.Condition = condition,
                           .Executable = "C:\\Tools\\" + name,
                           .Arguments = args,
                           .TimeoutSeconds = 10};
  }

  ipc::Response Test(const config::Command& command, ipc::Context ctx = Privileged()) {
    ipc::Request request;
    request.Type = "TestCommand";
    request.Command = command;
    return tester_->Test(ctx, request);
  }

  std::vector<joblog::Info> RunLogs() { return joblog::List(logs()).value(); }

  // The lock is free again.
  void ExpectUnlocked() {
    // Unlocked again at once, so that a table test can call this after each case and still run the
    // next one.
    ASSERT_TRUE(command_mu_.try_lock());
    command_mu_.unlock();
  }

  kv::testing::TempDir dir_;
  // This is 2025-12-21 05:59:37.123 UTC, which gives the log name backup-20251221T055937.123Z.log.
  FakeClock clock_{Time::FromUnix(1766296777) + std::chrono::milliseconds(123)};
  platform::testing::FakeHostInfo host_;
  std::unique_ptr<platform::Processes> processes_;
  std::mutex command_mu_;
  // Declared before jobs_, so it outlives the manager whose lambda reads it.
  job::RunFunc runner_;  // what the manager's jobs run
  job::Manager jobs_;
  std::unique_ptr<CommandTester> tester_;
};

// Sorting makes the order of the variables predictable. "$*" joins the arguments with single
// spaces, so the output shows how the argument string was split.
constexpr char kEnvScript[] = "env | grep '^KELVORA_' | sort\necho \"args:$*\"\n";

TEST_F(CommandTestRunTest, RunsTheScriptWithASimulatedSuccess) {
  // Condition "never" still runs the command and reports success. The two spaces in "a  b"
  // separate two arguments, hence "args:a b" below.
  auto response = Test(Script("report.exe", "never", kEnvScript, "a  b"));
  const std::string name = "backup-20251221T055937.123Z.log";
  const std::string log_path = joblog::Dir(logs()) + "/" + name;
  ASSERT_EQ(response.Type, "CommandTestResult") << response.Error;
  EXPECT_TRUE(response.OK);
  EXPECT_EQ(response.Error, "");
  EXPECT_EQ(response.LogName, name);
  // The variables stand in sorted order, as the script prints them; the error and the generation
  // ID are present but empty.
  const std::string out =
      "KELVORA_ERROR=\n"
      "KELVORA_GENERATION_ID=\n"
      "KELVORA_LOG_PATH=" +
      log_path +
      "\n"
      "KELVORA_MACHINE_NAME=PC-01\n"
      "KELVORA_RESULT=success\n"
      "KELVORA_VERIFICATION_STATUS=not_run\n"
      "args:a b\n";
  ASSERT_TRUE(response.CommandResult.has_value());
  EXPECT_EQ(*response.CommandResult, (commandrun::Result{0, out, "", "", false}));

  // The reply as it travels on the pipe.
  response.IPCVersion = 1;
  // Compared as compact text, so the order of the keys counts too. The false can_manage_commands
  // is written out, while the empty error has no key at all.
  OrderedJson result = OrderedJson::object();
  result["exit_code"] = 0;
  result["stdout"] = out;
  result["stderr"] = "";
  result["timed_out"] = false;
  OrderedJson want = OrderedJson::object();
  want["can_manage_commands"] = false;
  want["command_result"] = result;
  want["ipc_version"] = 1;
  want["type"] = "CommandTestResult";
  want["ok"] = true;
  want["log_name"] = name;
  EXPECT_EQ(JsonCompact(ipc::ToJson(response)), JsonCompact(want));

  // Its own run log, closed with "command_test".
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // The log keeps the output on one line by writing each newline as a backslash and an n. Other
  // characters are copied unchanged, which holds as long as the output has no quotes or
  // backslashes.
  std::string quoted_out;
  for (char ch : out) quoted_out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  // The whole file is compared, so an added, missing or reordered line fails the test. The four
  // lines carry the same second because the clock does not move.
  EXPECT_EQ(Slurp(log_path),
            "2025-12-21 05:59:37 level=INFO msg=\"backup run started\" trigger=\"command_test\" "
            "log=" +
                q(name) +
                "\n"
                "2025-12-21 05:59:37 level=INFO msg=\"command test started\" "
                "simulated_result=\"success\" executable=\"C:\\\\Tools\\\\report.exe\"\n"
                "2025-12-21 05:59:37 level=INFO msg=\"command finished\" slot=\"0\" "
                "exit_code=\"0\" timed_out=\"false\" error=\"\" stdout=" +
                q(quoted_out) +
                " stderr=\"\"\n"
                "2025-12-21 05:59:37 level=INFO msg=\"backup run finished\" "
                "result=\"command_test\"\n");
  auto listed = RunLogs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Active);  // closed: the marker is gone
  ExpectUnlocked();
}

TEST_F(CommandTestRunTest, FailureConditionSimulatesAFailedBackup) {
  // The name lookup fails here, and the test must still run, with an empty KELVORA_MACHINE_NAME.
  host_.SetComputerName(platform::Win32Error(platform::ERROR_NOT_FOUND));
  // The exit code 4 is the script's own and has nothing to do with the simulated failure, so the
  // reply stays ok and carries the code in its result.
  auto response = Test(Script("fail.exe", "failure", kEnvScript + std::string("exit 4\n")));
  ASSERT_EQ(response.Type, "CommandTestResult") << response.Error;
  EXPECT_TRUE(response.OK);
  ASSERT_TRUE(response.CommandResult.has_value());
  EXPECT_EQ(response.CommandResult->ExitCode, 4);
  EXPECT_EQ(response.CommandResult->Error, "exit status 4");
  const std::string out = response.CommandResult->Stdout;
  EXPECT_NE(out.find("KELVORA_RESULT=failure\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KELVORA_ERROR=テスト用のバックアップ失敗\n"), std::string::npos);
  EXPECT_NE(out.find("KELVORA_VERIFICATION_STATUS=not_run\n"), std::string::npos);
  EXPECT_NE(out.find("KELVORA_GENERATION_ID=\n"), std::string::npos);
  EXPECT_NE(out.find("KELVORA_MACHINE_NAME=\n"), std::string::npos);  // unreadable name
  const std::string log = Slurp(joblog::Dir(logs()) + "/" + response.LogName);
  EXPECT_NE(log.find("simulated_result=\"failure\""), std::string::npos) << log;
  EXPECT_NE(log.find("exit_code=\"4\" timed_out=\"false\" error=\"exit status 4\""),
            std::string::npos);
}

TEST_F(CommandTestRunTest, CommandThatCannotStartIsAResultNotAnError) {
  // The path has the right form, so the command check accepts it; the failure comes when the
  // process is to be started.
  config::Command missing{.Condition = "success",
                          .Executable = "C:\\Tools\\missing.exe",
                          .Arguments = "",
                          .TimeoutSeconds = 5};
  auto response = Test(missing);
  ASSERT_EQ(response.Type, "CommandTestResult");
  EXPECT_TRUE(response.OK);
  ASSERT_TRUE(response.CommandResult.has_value());
  // Exit code -1 with an error text marks a command that did not start. Its run log exists all the
  // same, since it is begun before the command.
  EXPECT_EQ(response.CommandResult->ExitCode, -1);
  EXPECT_NE(response.CommandResult->Error, "");
  EXPECT_EQ(RunLogs().size(), 1u);
}

TEST_F(CommandTestRunTest, RefusalsAsTable) {
  const config::Command good = Script("ok.exe", "success", "exit 0\n");
  struct Case {
    const char* name;
    ipc::Context ctx;
    std::optional<config::Command> command;
    std::string want;
  };
  // Changes a copy of the good command, so each case breaks just what it names and the refusal can
  // be traced to that change.
  auto with = [&](auto change) {
    config::Command c = good;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"no privileged flag", ipc::Context{}, good, "コマンドのテスト実行には管理者権限が必要です"},
      {"interactive user", Privileged(false), good, "コマンドのテスト実行には管理者権限が必要です"},
      {"no command", Privileged(), std::nullopt, "コマンドを指定してください"},
      {"relative path with condition never", Privileged(), with([](auto& c) {
         // A condition of "never" does not excuse a bad path: the check is strict for a test.
         c.Condition = "never";
         c.Executable = "Tools\\ok.exe";
       }),
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"},
      {"empty executable with empty condition", Privileged(), with([](auto& c) {
         c.Condition = "";
         c.Executable = "";
       }),
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"},
      {"carriage return in the arguments", Privileged(),
       with([](auto& c) { c.Arguments = "a\rb"; }),
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"},
      {"time-out 0", Privileged(), with([](auto& c) { c.TimeoutSeconds = 0; }),
       "コマンドのタイムアウトは1〜90秒で指定してください"},
      {"bad condition", Privileged(), with([](auto& c) { c.Condition = "always"; }),
       "コマンドの実行条件が不正です"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::Request request;
    request.Type = "TestCommand";
    request.Command = c.command;
    auto response = tester_->Test(c.ctx, request);
    // Compares the whole reply, so a refusal that also carried a log name or a command result
    // would fail.
    EXPECT_EQ(response, ipc::ErrorResponse(c.want));
    ExpectUnlocked();
  }
  // None of the refusals got as far as beginning a run log.
  EXPECT_TRUE(RunLogs().empty());
}

TEST_F(CommandTestRunTest, HeldCommandLockIsBusy) {
  const config::Command good = Script("ok.exe", "success", "exit 0\n");
  {
    std::lock_guard held(command_mu_);  // a backup start or the schedule's commands
    EXPECT_EQ(Test(good), ipc::ErrorResponse("コマンドを実行中です"));
  }
  EXPECT_TRUE(RunLogs().empty());
  // The same command runs once the lock is free, so the refusal came from the lock and not from
  // the command.
  EXPECT_EQ(Test(good).Type, "CommandTestResult");
}

// Two named pipes replace sleeps: the script writes to the first when it is running, then waits on
// the second until the test lets it go on.
TEST_F(CommandTestRunTest, SecondTestAtOnceIsBusy) {
  const std::string started = dir_.Join("started");
  const std::string gate = dir_.Join("gate");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Opening both ends now never blocks; the script then meets a writer and a reader.
  UniqueFd started_fd(::open(started.c_str(), O_RDONLY | O_NONBLOCK));
  // Opened for reading and writing, the pipe has a writer from the start, so the script's read
  // waits for a line instead of blocking in open or seeing the end of the file.
  UniqueFd gate_fd(::open(gate.c_str(), O_RDWR));
  ASSERT_TRUE(started_fd.valid() && gate_fd.valid());
  const config::Command waiting =
      Script("wait.exe", "success", "echo go > \"$1\"\nread line < \"$2\"\necho \"$line\"\n",
             started + " " + gate);

  // If an assertion below returns early, the future's destructor waits for this thread, and the
  // command's 10-second time-out keeps that wait short.
  auto first = std::async(std::launch::async, [&] { return Test(waiting); });
  pollfd pfd{started_fd.get(), POLLIN, 0};
  // Data can come only from the running script, so the first test holds the command lock from here
  // until its command ends.
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the first test did not start its command";

  EXPECT_EQ(Test(waiting), ipc::ErrorResponse("コマンドを実行中です"));

  // Nine bytes are the eight letters and the newline that completes the script's read.
  ASSERT_EQ(::write(gate_fd.get(), "released\n", 9), 9);
  auto response = first.get();
  ASSERT_EQ(response.Type, "CommandTestResult");
  ASSERT_TRUE(response.CommandResult.has_value());
  EXPECT_EQ(response.CommandResult->Stdout, "released\n");
  // One log, although Test was called twice: the busy refusal made none.
  EXPECT_EQ(RunLogs().size(), 1u);
  ExpectUnlocked();
}

TEST_F(CommandTestRunTest, RunningBackupRefusesTheTest) {
  std::latch release(1);
  // The job counts as running until Finish is called, and the latch holds that back until the
  // refusal has been checked.
  runner_ = [&](job::Manager& manager, job::RunArgs) {
    release.wait();
    manager.Finish("", 0, std::nullopt);
  };
  const Bytes key(32, 1);
  ASSERT_TRUE(jobs_.Start("id", nullptr, "manual", key, config::Settings{}, key).has_value());
  EXPECT_EQ(Test(Script("ok.exe", "success", "exit 0\n")),
            ipc::ErrorResponse("バックアップ実行中はコマンドをテストできません"));
  release.count_down();
  ExpectUnlocked();
  EXPECT_TRUE(RunLogs().empty());
}

TEST_F(CommandTestRunTest, RunLogThatCannotBeginIsAnError) {
  const config::Command good = Script("ok.exe", "success", "exit 0\n");
  // Takes the log name of this millisecond, so the next call at the same time collides with it.
  ASSERT_EQ(Test(good).Type, "CommandTestResult");
  // The same millisecond again: the run log's name is taken.
  auto second = Test(good);
  EXPECT_EQ(second.Type, "Error");
  EXPECT_FALSE(second.OK);
  EXPECT_NE(second.Error.find("backup-20251221T055937.123Z.log"), std::string::npos)
      << second.Error;
  ExpectUnlocked();
  // A millisecond later the next test gets a run log of its own.
  clock_.Advance(std::chrono::milliseconds(1));
  auto third = Test(good);
  ASSERT_EQ(third.Type, "CommandTestResult");
  // One millisecond moves the name from .123Z to .124Z, which is free.
  EXPECT_EQ(third.LogName, "backup-20251221T055937.124Z.log");
  // The first and the third test; the failed attempt added no log.
  EXPECT_EQ(RunLogs().size(), 2u);
}

TEST_F(CommandTestRunTest, ServiceStopEndsARunningTest) {
  std::stop_source stop;
  // Stopped before the test begins, so the outcome does not depend on timing.
  stop.request_stop();
  auto response =
      Test(Script("sleep.exe", "success", "sleep 30\n"), ipc::Context{stop.get_token(), true});
  ASSERT_EQ(response.Type, "CommandTestResult");
  ASSERT_TRUE(response.CommandResult.has_value());
  // The 30-second sleep outlasts the 10-second time-out, so without the stop this would be true. A
  // stopped command is reported as an ordinary failed exit instead.
  EXPECT_FALSE(response.CommandResult->TimedOut);
  EXPECT_EQ(response.CommandResult->Error, "exit status 1");
}

}  // namespace
}  // namespace kv::scheduler
