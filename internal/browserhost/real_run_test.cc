// The window host against the Linux process stand-in, with a scripted browser.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/browserhost/browserhost.h"

namespace kv::browserhost {
namespace {

using namespace std::chrono_literals;
using kv::testing::TempDir;

// Whether process `pid` still runs (a zombie counts as ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // A process that is gone has no stat file, so the text stays empty.
  if (text.empty()) return false;
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // one. Searching from the end copes with that: in "42 (a) b) Z 1" the last ")" is at 8 and the
  // state at 10.
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// Runs each test once per job mode with a real shell script as the browser, kept in a temporary
// folder that also holds the profiles and the script's reports.
class RealRunTest : public ::testing::TestWithParam<platform::JobMode> {
 protected:
  void SetUp() override {
    machine_.letters = {{.letter = 'C', .root = "/"}};
    processes_ = platform::NewLocalProcesses(machine_, GetParam());
    if (GetParam() == platform::JobMode::kCgroup) {
      // A trial job shows whether this machine allows cgroup jobs at all; where it doesn't, the
      // tests of that mode are skipped instead of failing.
      auto job = processes_->CreateJobObject();
      if (!job) GTEST_SKIP() << "no cgroup job here: " << job.error().message();
    }
    host_ = DefaultHost();
    host_.processes = processes_.get();
    host_.machine = &machine_;
    host_.job_poll = 5ms;
    ASSERT_TRUE(MakeDirs(dir_.Join("prog/Browser/Supermium"), 0755));
    // Opening a fifo for writing blocks until a reader opens it, so the script halts at its report
    // and reaches `tail` only once ReadyPids is called.
    ASSERT_EQ(mkfifo(dir_.Join("ready").c_str(), 0600), 0);
  }

  // Writes the scripted browser: it records its arguments one per line, starts a
  // child that sleeps, reports "PID CHILD" through the fifo and then runs `tail`.
  void WriteBrowser(const std::string& tail) {
    const std::string path = dir_.Join("prog/Browser/Supermium/chrome");
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << dir_.Join("argv") << "'\n"
                        << "pwd > '" << dir_.Join("cwd") << "'\n"
                        << "sleep 1000 &\n"
                        << "echo \"$$ $!\" > '" << dir_.Join("ready") << "'\n"
                        << tail << "\n";
    chmod(path.c_str(), 0755);
  }

  // The browser's and its child's process IDs, once it reports them.
  std::pair<pid_t, pid_t> ReadyPids() {
    // O_NONBLOCK lets the open return even when the script has not reached the fifo yet. The loop
    // then polls in slices of up to a second until a whole line arrived or 20 seconds passed; in
    // the latter case both IDs stay 0, which the tests' ASSERT_GT checks catch.
    UniqueFd fd(open(dir_.Join("ready").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd.get(), POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[64];
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream in(text);
    pid_t browser = 0, child = 0;
    in >> browser >> child;
    return {browser, child};
  }

  LaunchOptions Options() {
    // BrowserPath is left empty, so Launch has to find the script below BaseDir itself.
    return {.AppName = "Kelvora",
            .URL = "http://127.0.0.1:5000/",
            .BaseDir = dir_.Join("prog"),
            .ProfileRoot = dir_.Join("profiles"),
            .ExtraArgs = {"--window-size=1000,620"}};
  }

  TempDir dir_;
  platform::MachineDescription machine_;
  std::unique_ptr<platform::Processes> processes_;
  // Holds plain pointers to `processes_` and `machine_`; being declared after them, it is
  // destroyed before them.
  Host host_;
};

TEST_P(RealRunTest, CloseEndsTheBrowserAndItsChildren) {
  // The shell waits for its sleeping child, so both are alive until Close ends them.
  WriteBrowser("wait");
  auto s = Launch(Options(), host_);
  ASSERT_TRUE(s) << s.error().message();
  auto [browser, child] = ReadyPids();
  ASSERT_GT(browser, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Alive(browser));
  EXPECT_TRUE(Alive(child));

  auto argv = ReadWholeFile(dir_.Join("argv"));
  ASSERT_TRUE(argv);
  // The script prints "$@", which leaves out the program name, so the list begins with --app. The
  // extra arguments come last, and --no-sandbox is expected only for root.
  std::string want = "--app=http://127.0.0.1:5000/\n--user-data-dir=" + s->ProfileDir() +
                     "\n--no-first-run\n--no-default-browser-check\n"
                     "--disable-background-networking\n--disable-component-update\n"
                     "--disable-default-apps\n--disable-extensions\n--disable-sync\n" +
                     std::string(geteuid() == 0 ? "--no-sandbox\n" : "") +
                     "--window-size=1000,620\n";
  EXPECT_EQ(std::string(argv->begin(), argv->end()), want);
  auto cwd = ReadWholeFile(dir_.Join("cwd"));
  ASSERT_TRUE(cwd);
  EXPECT_EQ(std::string(cwd->begin(), cwd->end()), dir_.Join("prog/Browser/Supermium") + "\n");

  EXPECT_TRUE(s->Close());
  // A requested close is a success whatever exit code the killed browser left. The profile folder
  // is removed before Wait returns, so the stat below needs no delay.
  EXPECT_TRUE(s->Wait());
  EXPECT_FALSE(Alive(browser));
  EXPECT_FALSE(Alive(child));
  struct stat st {};
  EXPECT_NE(stat(s->ProfileDir().c_str(), &st), 0);
}

TEST_P(RealRunTest, SessionLastsUntilTheBrowsersChildrenEnd) {
  WriteBrowser("exit 0");
  auto s = Launch(Options(), host_);
  ASSERT_TRUE(s) << s.error().message();
  auto [browser, child] = ReadyPids();
  ASSERT_GT(child, 0);
  // The browser itself ends at once; its child keeps the session open.
  EXPECT_EQ(s->Done().wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(Alive(child));
  // With the last process of the job gone, the next poll finds the job empty and the session ends.
  kill(child, SIGKILL);
  EXPECT_TRUE(s->Wait());
  struct stat st {};
  EXPECT_NE(stat(s->ProfileDir().c_str(), &st), 0);
}

TEST_P(RealRunTest, ExitCodeOfTheBrowserIsTheOutcome) {
  // Killing the sleeping child first empties the job, so the session ends right after the script
  // exits with 4.
  WriteBrowser("kill $!; exit 4");
  auto s = Launch(Options(), host_);
  ASSERT_TRUE(s) << s.error().message();
  // The IDs are not needed here, but without this read the script would stay blocked on the fifo
  // and never exit.
  ReadyPids();
  auto outcome = s->Wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "exit status 4");
}

INSTANTIATE_TEST_SUITE_P(Modes, RealRunTest,
                         ::testing::Values(platform::JobMode::kCgroup,
                                           platform::JobMode::kProcessGroup),
                         [](const auto& info) {
                           return info.param == platform::JobMode::kCgroup ? "Cgroup"
                                                                           : "ProcessGroup";
                         });

}  // namespace
}  // namespace kv::browserhost
