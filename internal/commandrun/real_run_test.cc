// Result commands run as real processes through the Linux stand-in of job objects.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/commandrun/commandrun.h"

namespace kv::commandrun {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives "", which Alive takes as a process that is gone.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether process `pid` still runs (a zombie has ended).
bool Alive(const std::string& pid) {
  std::string stat = Slurp("/proc/" + pid + "/stat");
  if (stat.empty()) return false;
  // The process name stands in parentheses and may itself hold ')' or blanks, so the last ')' is
  // the reliable mark. In "12 (a) b) S 1" the state letter S is two characters after it.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

// Maps drive C: to a temporary folder, so that C:\Tools\ok.exe is the script Tools/ok.exe in dir_.
// The test parameter selects how the job is emulated.
class RealRunTest : public ::testing::TestWithParam<platform::JobMode> {
 protected:
  void SetUp() override {
    platform::MachineDescription machine;
    platform::DriveLetter c;
    c.letter = 'C';
    c.root = dir_.path();
    machine.letters.push_back(c);
    processes_ = platform::NewLocalProcesses(machine, GetParam());
    ASSERT_EQ(mkdir(dir_.Join("Tools").c_str(), 0755), 0);
    options_.processes = processes_.get();
    // The lower-case kelvora_error entry is there to be dropped by Environment, which compares
    // names without regard to case. PATH lets the scripts find sleep, head and the like.
    options_.service_environment =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "kelvora_error=stale", "LANG=C.UTF-8"};
  }

  // A shell script as the program under test, at C:\Tools\<name>.
  config::Command Script(const std::string& name, const std::string& body,
                         const std::string& args = "") {
    std::string path = dir_.Join("Tools/" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    config::Command c;
    c.Condition = "success";
    c.Executable = "C:\\Tools\\" + name;
    c.Arguments = args;
    c.TimeoutSeconds = 1;
    return c;
  }

  // Members are destroyed from the bottom up: options_ goes before the processes_ object it points
  // to, and the folder goes last.
  kv::testing::TempDir dir_;
  std::unique_ptr<platform::Processes> processes_;
  Options options_;
};

TEST_P(RealRunTest, ExitZeroWithEnvironmentArgumentsAndFolder) {
  auto c = Script("ok.exe",
                  "pwd\n"
                  "for a in \"$@\"; do echo \"<$a>\"; done\n"
                  "env | grep -i '^kelvora_' | sort\n"
                  "echo to-stderr >&2\n",
                  "one \"two words\" 3\\\"q");
  // The fifth value, the error, is empty; its variable must still be set, as "KELVORA_ERROR=".
  Env env{"success", "PC-01", "20261221T055937.123456789Z-0f0e", "passed", "", "/var/log/x.log"};
  Result r = commandrun::Run({}, c, env, options_);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.TimedOut);
  // The script greps without regard to case, so a surviving "kelvora_error=stale" would show up
  // here as an extra line. The first line shows that the working folder is that of the executable.
  EXPECT_EQ(r.Stdout, dir_.Join("Tools") +
                          "\n<one>\n<two words>\n<3\"q>\n"
                          "KELVORA_ERROR=\n"
                          "KELVORA_GENERATION_ID=20261221T055937.123456789Z-0f0e\n"
                          "KELVORA_LOG_PATH=/var/log/x.log\n"
                          "KELVORA_MACHINE_NAME=PC-01\n"
                          "KELVORA_RESULT=success\n"
                          "KELVORA_VERIFICATION_STATUS=passed\n");
  EXPECT_EQ(r.Stderr, "to-stderr\n");
}

TEST_P(RealRunTest, ExitThree) {
  Result r =
      commandrun::Run({}, Script("three.exe", "echo failing\nexit 3\n"), Env{"failure"}, options_);
  // A non-zero exit is reported twice, as the code and as error text.
  EXPECT_EQ(r, (Result{3, "failing\n", "", "exit status 3", false}));
}

TEST_P(RealRunTest, TimeOutKillsTheCommandAndItsGrandchild) {
  const std::string pids = dir_.Join("pids");
  // The shell writes the process ID of its background sleep first and its own second, which is the
  // order they are read back below. Script sets the timeout to one second.
  auto c =
      Script("slow.exe", "sleep 30 &\necho \"$! $$\" > " + pids + "\necho started\nsleep 30\n");
  auto begun = std::chrono::steady_clock::now();
  Result r = commandrun::Run({}, c, Env{"success"}, options_);
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(r, (Result{1, "started\n", "", "コマンドが1秒でタイムアウトしました", true}));
  EXPECT_GE(took, 1s);
  // Both sleeps last 30 seconds, so ending within 5 proves that nothing waited for them.
  EXPECT_LT(took, 5s);
  std::istringstream in(Slurp(pids));
  std::string grandchild, child;
  in >> grandchild >> child;
  ASSERT_FALSE(grandchild.empty());
  ASSERT_FALSE(child.empty());
  EXPECT_FALSE(Alive(child));
  EXPECT_FALSE(Alive(grandchild));
}

// The command itself ends at once with code 0, but the background sleep has inherited its stdout
// and keeps the pipe open. The exit code stays 0 and only the error text tells of the open output.
TEST_P(RealRunTest, GrandchildHoldingOutputIsKilledAfterTheGrace) {
  const std::string pids = dir_.Join("pids");
  options_.output_grace = 200ms;
  auto c = Script("daemon.exe", "sleep 30 &\necho $! > " + pids + "\necho bye\n");
  c.TimeoutSeconds = 5;
  Result r = commandrun::Run({}, c, Env{"success"}, options_);
  EXPECT_EQ(r,
            (Result{0, "bye\n", "", "command output still open after the command ended", false}));
  std::string grandchild = Slurp(pids);
  ASSERT_FALSE(grandchild.empty());
  // Removes the newline that echo wrote. With it the /proc path would not exist, and Alive would
  // return false even for a running process.
  grandchild.pop_back();
  EXPECT_FALSE(Alive(grandchild));
}

TEST_P(RealRunTest, ChattyCommandIsNotBlocked) {
  // Both amounts exceed the 65536 bytes that are kept. The collector has to go on reading past
  // that limit, or the script would block on a full pipe and time out.
  auto c =
      Script("chatty.exe", "head -c 100000 /dev/zero | tr '\\0' x\nhead -c 70000 /dev/zero >&2\n");
  Result r = commandrun::Run({}, c, Env{"success"}, options_);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  // Compared inside EXPECT_TRUE, so a mismatch prints the size rather than 65536 characters.
  EXPECT_TRUE(r.Stdout == std::string(65536, 'x')) << r.Stdout.size();
  EXPECT_EQ(r.Stderr.size(), 65536u);
}

TEST_P(RealRunTest, MissingExecutable) {
  config::Command c = Script("ok.exe", "exit 0\n");
  c.Executable = "C:\\Tools\\missing.exe";
  Result r = commandrun::Run({}, c, Env{"failure"}, options_);
  // No process was created, so the exit code keeps its initial -1.
  EXPECT_EQ(
      r, (Result{-1, "", "", "start C:\\Tools\\missing.exe: 指定されたファイルが見つかりません。",
                 false}));
}

TEST_P(RealRunTest, CallerStopDuringTheCommand) {
  // The 60 second timeout lies beyond the 30 second sleep, so only the stop request can end this
  // command early.
  auto c = Script("wait.exe", "sleep 30\n");
  c.TimeoutSeconds = 60;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(
        100ms);  // lets the command start; the outcome does not depend on it
    stop.request_stop();
  });
  Result r = commandrun::Run(stop.get_token(), c, Env{"success"}, options_);
  stopper.join();
  // Code 1 comes from the termination of the job. A caller's stop is not a timeout, hence the
  // plain exit status text and the false flag.
  EXPECT_EQ(r, (Result{1, "", "", "exit status 1", false}));
}

// Each test above runs once per job mode, with "Auto" or "ProcessGroup" as the suffix of its name.
INSTANTIATE_TEST_SUITE_P(Modes, RealRunTest,
                         ::testing::Values(platform::JobMode::kAuto,
                                           platform::JobMode::kProcessGroup),
                         [](const auto& info) {
                           return info.param == platform::JobMode::kAuto ? "Auto" : "ProcessGroup";
                         });

}  // namespace
}  // namespace kv::commandrun
