/*
 * Launches browser sessions against fake processes, a fake window system and a temporary folder,
 * and checks what they do and what they leave behind. LaunchTest wires the fakes into one Host; a
 * test changes an option or scripts a fake, calls Launch, and then reads the result from the
 * recorded calls, the running process ids and the folders on disk. IconPassTest works one level
 * lower: it attaches a process group by hand and runs single icon passes over a made-up desktop. A
 * scripted program has to be added before the launch that is to use it.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/browserhost/browserhost.h"
#include "internal/browserhost/browserhost_internal.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/proc/command_line.h"
#include "internal/platform/proc/testing/fake_processes.h"
#include "internal/platform/ui/testing/fake_windows_ui.h"

namespace kv::browserhost {
namespace {

using namespace std::chrono_literals;
using kv::testing::TempDir;
using platform::testing::FakeProcesses;
using platform::testing::FakeProgram;
using platform::testing::FakeWindowsUi;

// Any stat failure counts as absent, and links are followed, so a link whose target is gone does
// not exist here.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Members are public because the case table in one test holds lambdas that reach the fakes through
// a LaunchTest&. Protected access from a derived test class would not allow that.
class LaunchTest : public ::testing::Test {
 public:
  // The one drive letter covers "/", so every absolute native path has a Windows form. The two
  // intervals are cut to a millisecond to keep waits short. host_ gets addresses of sibling
  // members, which stay valid because the fixture is not moved.
  LaunchTest() {
    machine_.letters = {{.letter = 'C', .root = "/"}};
    host_.processes = &processes_;
    host_.windows = &ui_;
    host_.random = &random_;
    host_.machine = &machine_;
    host_.job_poll = 1ms;
    host_.icon_interval = 1ms;
    host_.program_path = [this]() -> Result<std::string> { return dir_.Join("prog/helm"); };
  }

  // Nothing is written at BrowserPath: the fake starts whatever it is asked to. IconPath is left
  // unset, so a test that wants the icon watcher has to add it.
  LaunchOptions Options() {
    return {.AppName = "Kelvora",
            .URL = "http://127.0.0.1:5000/",
            .BrowserPath = browser_,
            .ProfileRoot = dir_.Join("profiles")};
  }

  // The session folders left in the app folder of "Kelvora".
  std::vector<std::string> SessionFolders() {
    // A folder that cannot be listed gives an empty list, so an app folder that was never made and
    // one that is empty look the same to the callers.
    auto names = ListFileNames(dir_.Join("profiles/Kelvora"));
    return names ? *names : std::vector<std::string>{};
  }

  // The whole recorded text has to match, arguments included: "TerminateJob 0" does not count a
  // TerminateJob call with another number.
  int CountCalls(const std::string& call) {
    auto calls = processes_.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // The order counts: browser_ is initialised from dir_, and host_ points at members declared
  // before it, so it comes last and is destroyed first.
  TempDir dir_;
  const std::string browser_ = dir_.Join("prog/Browser/Supermium/chrome.exe");
  platform::MachineDescription machine_;
  FakeProcesses processes_;
  FakeWindowsUi ui_;
  FixedRandom random_{7};
  Host host_;
};

TEST_F(LaunchTest, RefusedBeforeAnythingExists) {
  {
    // A name of nothing but blanks and tabs is treated as missing.
    LaunchOptions o = Options();
    o.AppName = " \t ";
    auto s = Launch(o, host_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "browser app name is required");
  }
  {
    LaunchOptions o = Options();
    // A blank path starts the search beside the running program. The fixture reports that as
    // prog/helm, so the error names prog/Browser/Supermium, a folder that does not exist here.
    o.BrowserPath = "  ";
    auto s = Launch(o, host_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Supermium Portable が見つかりません: " + dir_.Join("prog/Browser/Supermium"));
  }
  {
    // A plain file where the root should be makes the folder step fail. Just the prefix of the
    // message is compared, since the rest comes from the layer below.
    std::ofstream(dir_.Join("file")) << "x";
    LaunchOptions o = Options();
    o.ProfileRoot = dir_.Join("file");
    auto s = Launch(o, host_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("Supermium profile root: ")) << s.error().message();
  }
  // Checked once after all three refusals: none of them may have made the default profile root or
  // reached the process layer.
  EXPECT_FALSE(Exists(dir_.Join("profiles")));
  EXPECT_TRUE(processes_.calls().empty());
}

TEST_F(LaunchTest, SessionFolderThatCannotBeMade) {
  // Eight zero bytes lead to the name session-0, and that folder is made beforehand, so the launch
  // finds its name taken. The message shows the pattern session-* and not the one name that was
  // tried.
  FixedRandom zeros(Bytes(8, 0));
  host_.random = &zeros;
  ASSERT_TRUE(MakeDirs(dir_.Join("profiles/Kelvora/session-0"), 0700));
  auto s = Launch(Options(), host_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Supermium profile: mkdir " + dir_.Join("profiles/Kelvora") +
                                     "/session-*: File exists");
  EXPECT_TRUE(processes_.calls().empty());
}

// Each case breaks one step of the launch. Whatever the step, no session folder, process or icon
// may remain, and the error has to name the step.
TEST_F(LaunchTest, FailuresAfterTheSessionFolderRemoveIt) {
  const std::string icon = dir_.Join("helm");
  struct Case {
    const char* name;
    std::function<void(LaunchTest&, LaunchOptions&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"localhost", [](LaunchTest&, LaunchOptions& o) { o.URL = "http://localhost:5000/"; },
       "Supermium UI URL must use IPv4 loopback"},
      {"start",
       [](LaunchTest& t, LaunchOptions&) {
         // An added program serves one start. Nothing clears this entry, yet the next case gets
         // past CreateProcess and fails at its own fault.
         t.processes_.AddProgram({.start_error = Error("cannot start")});
       },
       "Supermiumを起動できません: cannot start"},
      {"create job",
       [](LaunchTest& t, LaunchOptions&) { t.processes_.faults().create_job = Error("no jobs"); },
       "Supermium process group: no jobs"},
      {"set limit",
       [](LaunchTest& t, LaunchOptions&) { t.processes_.faults().set_limit = Error("denied"); },
       "Supermium process group: SetInformationJobObject: denied"},
      {"open process",
       [](LaunchTest& t, LaunchOptions&) { t.processes_.faults().open_process = Error("denied"); },
       "Supermium process group: OpenProcess: denied"},
      {"assign",
       [](LaunchTest& t, LaunchOptions&) { t.processes_.faults().assign = Error("denied"); },
       "Supermium process group: AssignProcessToJobObject: denied"},
      {"resume",
       [](LaunchTest& t, LaunchOptions&) { t.processes_.faults().resume = Error("denied"); },
       "Supermiumを起動できません: denied"},
      {"icon file unreadable",
       [icon](LaunchTest& t, LaunchOptions& o) {
         // Each icon case uses its own path because the loop resets the process faults but not
         // what ui_ has been told about a file.
         o.IconPath = (icon + "-unreadable");
         t.ui_.SetIconFileError((icon + "-unreadable"), Error("unreadable"));
       },
       "アプリウィンドウのアイコンを設定できません: extract application icon from " +
           (icon + "-unreadable") + ": unreadable"},
      {"no icon in file", [icon](LaunchTest&, LaunchOptions& o) { o.IconPath = (icon + "-none"); },
       "アプリウィンドウのアイコンを設定できません: extract application icon from " +
           (icon + "-none") + ": " +
           platform::Win32Error(platform::ERROR_RESOURCE_TYPE_NOT_FOUND).message()},
      {"only a large icon",
       [icon](LaunchTest& t, LaunchOptions& o) {
         o.IconPath = (icon + "-large");
         // One size out of two is not enough. The large icon has been extracted by then and must
         // be given back, which the live_icons check in the loop would notice.
         t.ui_.SetIconFile((icon + "-large"), {.count = 1, .large = 1, .small = 0});
       },
       "アプリウィンドウのアイコンを設定できません: extract application icon from " +
           (icon + "-large") + ": " +
           platform::Win32Error(platform::ERROR_RESOURCE_TYPE_NOT_FOUND).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchTest& t = *this;
    // Faults stay in the fake until cleared. Without this reset the create_job fault would also
    // stop the later cases, which need a job before they reach their own step.
    processes_.faults() = {};
    LaunchOptions o = Options();
    c.setup(t, o);
    auto s = Launch(o, host_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    // The browser is created before its job, so from the "create job" case on a process already
    // exists when the step fails. An empty list shows that it was ended and not left behind
    // suspended.
    EXPECT_EQ(processes_.running(), std::vector<std::uint32_t>{});
    EXPECT_TRUE(ui_.live_icons().empty());
  }
}

TEST_F(LaunchTest, CommandLineAndStartOrder) {
  for (bool root : {false, true}) {
    SCOPED_TRACE(root ? "root" : "user");
    // A new fake for each round makes starts() hold one entry and process ids begin at 1001 again.
    // It is declared before the session, so the session is destroyed first.
    FakeProcesses processes;
    host_.processes = &processes;
    host_.as_root = root;
    LaunchOptions o = Options();
    o.ExtraArgs = {"--window-size=1000,620", "two words"};
    auto s = Launch(o, host_);
    ASSERT_TRUE(s) << s.error().message();
    // The folder name is drawn during the launch, so the expected --user-data-dir argument has to
    // be built from what the session reports.
    const std::string profile = s->ProfileDir();
    ASSERT_TRUE(s->Wait());

    ASSERT_EQ(processes.starts().size(), 1u);
    const platform::ProcessStart start = processes.starts()[0];
    // With C standing for "/", a browser at /tmp/x/chrome.exe must be started as
    // C:\tmp\x\chrome.exe, and its folder C:\tmp\x becomes the current directory.
    const std::string program = "C:" + std::string(browser_);
    std::string windows_program = program;
    std::replace(windows_program.begin(), windows_program.end(), '/', '\\');
    EXPECT_EQ(start.application_name, windows_program);
    std::string folder = windows_program.substr(0, windows_program.rfind('\\'));
    EXPECT_EQ(start.current_directory, folder);
    // The process has to start suspended: if it ran before joining the job, children it started
    // early would stay outside the job and survive its end.
    EXPECT_NE(start.creation_flags & platform::CREATE_SUSPENDED, 0u);
    EXPECT_EQ(start.stdout_handle, -1);
    EXPECT_EQ(start.stderr_handle, -1);
    EXPECT_FALSE(start.environment.empty());
    // The program is given in Windows form, while the profile argument keeps its native slashes.
    std::vector<std::string> want = {windows_program,
                                     "--app=http://127.0.0.1:5000/",
                                     "--user-data-dir=" + profile,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--disable-sync"};
    // Chromium refuses to run as root with its sandbox on. The flag sits after the fixed ones and
    // before the caller's extras.
    if (root) want.push_back("--no-sandbox");
    want.push_back("--window-size=1000,620");
    want.push_back("two words");
    // The line is split again instead of compared as text, so this checks the quoting by its
    // effect: "two words" must come back as one argument.
    EXPECT_EQ(platform::CommandLineToArgv(start.command_line), want);

    const std::vector<std::string> calls = processes.calls();
    // The min keeps the end iterator inside the list when fewer than seven calls were made. The
    // comparison then fails and prints the short list.
    const std::vector<std::string> first(calls.begin(),
                                         calls.begin() + std::min<size_t>(7, calls.size()));
    // The job gets its limit before the process joins it, and the thread is resumed last, so the
    // browser never runs outside a finished job. Here 1001 is the process id and 51001 the id of
    // its thread.
    EXPECT_EQ(first,
              (std::vector<std::string>{"CreateProcess", "CreateJobObject", "SetExtendedLimit 8192",
                                        "OpenProcess 1281 1001", "AssignProcess 1001",
                                        "OpenThread 2 51001", "ResumeThread"}));
  }
}

TEST_F(LaunchTest, ProfileFoldersAreFreshAndGoWithTheSession) {
  LaunchOptions o = Options();
  // The outer blanks are trimmed, then "/" and ":" each become "_", which gives a_b_. Both
  // sessions are open at once, so they cannot share a folder.
  o.AppName = " a/b: ";
  auto first = Launch(o, host_);
  auto second = Launch(o, host_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  for (const Session* s : {&*first, &*second}) {
    const std::string& dir = s->ProfileDir();
    EXPECT_EQ(ParentDir(dir), dir_.Join("profiles/a_b_"));
    std::string name = dir.substr(dir.rfind('/') + 1);
    ASSERT_TRUE(name.starts_with("session-")) << name;
    // "session-" is eight characters long. Without this check a bare prefix would pass, because
    // all_of is true for an empty range.
    EXPECT_GT(name.size(), 8u);
    EXPECT_TRUE(std::all_of(name.begin() + 8, name.end(), [](char c) {
      return c >= '0' && c <= '9';
    })) << name;
  }
  EXPECT_NE(first->ProfileDir(), second->ProfileDir());
  ASSERT_TRUE(first->Wait());
  ASSERT_TRUE(second->Wait());
  EXPECT_FALSE(Exists(first->ProfileDir()));
  EXPECT_FALSE(Exists(second->ProfileDir()));
  // The folder of the app itself stays; just the session folders inside it are removed.
  EXPECT_TRUE(Exists(dir_.Join("profiles/a_b_")));
}

TEST_F(LaunchTest, OutcomeOfTheBrowsersOwnEnd) {
  struct Case {
    std::uint32_t exit_code;
    std::string want;  // "" for no error
  };
  // An exit code of 0 is a success, while 3 must surface from Wait as "exit status 3". The folder
  // is removed in both cases.
  for (const Case& c : std::vector<Case>{{0, ""}, {3, "exit status 3"}}) {
    SCOPED_TRACE(c.exit_code);
    processes_.AddProgram({.exit_code = c.exit_code});
    auto s = Launch(Options(), host_);
    ASSERT_TRUE(s);
    auto outcome = s->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.want);
    }
    EXPECT_FALSE(Exists(s->ProfileDir()));
    // Closing an ended session is harmless and terminates nothing more.
    EXPECT_TRUE(s->Close());
  }
  // Each session ends its job once even though the browser left by itself, which also takes any
  // process still in the job. Two cases make two calls; the extra Close adds none.
  EXPECT_EQ(CountCalls("TerminateJob 0"), 2);
}

TEST_F(LaunchTest, CloseEndsARunningSessionOnce) {
  processes_.AddProgram({.runs_until_killed = true});
  auto s = Launch(Options(), host_);
  ASSERT_TRUE(s);
  EXPECT_EQ(processes_.running().size(), 1u);
  // Starts as an error, so the later success check can pass only if the waiting thread has stored
  // a result of its own.
  Result<> waited = Error("not yet");
  // Close may run before or after the thread enters Wait, and either order has to finish. The join
  // comes before waited is read, since the thread writes it without a lock.
  std::thread waiter([&] { waited = s->Wait(); });
  EXPECT_TRUE(s->Close());
  waiter.join();
  EXPECT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(s->Close());
  // One Wait and two Close calls all reach the end of the same session, yet the job is terminated
  // once and its handle closed once.
  EXPECT_EQ(CountCalls("TerminateJob 0"), 1);
  EXPECT_EQ(CountCalls("CloseJob"), 1);
  EXPECT_TRUE(processes_.running().empty());
  EXPECT_FALSE(Exists(s->ProfileDir()));
}

TEST_F(LaunchTest, DestroyingTheSessionEndsTheBrowser) {
  processes_.AddProgram({.runs_until_killed = true});
  std::string profile;
  {
    auto s = Launch(Options(), host_);
    ASSERT_TRUE(s);
    // The moved-from session in s is destroyed as well, right after moved. The path is copied out
    // because no session is left to ask once the block ends.
    Session moved = std::move(*s);
    profile = moved.ProfileDir();
  }
  EXPECT_TRUE(processes_.running().empty());
  EXPECT_FALSE(Exists(profile));
}

TEST_F(LaunchTest, WithoutAnIconNoWatcherRuns) {
  // No program is scripted, and the fake's default one ends by itself, so Wait returns. An
  // enum_count of 0 then means that no pass ever listed the windows.
  auto s = Launch(Options(), host_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Wait());
  EXPECT_EQ(ui_.enum_count(), 0);
}

TEST_F(LaunchTest, TheWatcherSetsIconsAndDestroysThemAtTheEnd) {
  const std::string icon = dir_.Join("helm");
  ui_.SetIconFile(icon, {.count = 1, .large = 1, .small = 1});
  // 1001 is the id the fake gives to its first process, so the window can be set up before the
  // launch and still count as one of the session's.
  ui_.AddWindow({.handle = 7,
                 .title = "Kelvora v2610.019",
                 .class_name = "Chrome_WidgetWin_1",
                 .process_id = 1001});
  processes_.AddProgram({.runs_until_killed = true});
  LaunchOptions o = Options();
  o.IconPath = icon;
  auto s = Launch(o, host_);
  ASSERT_TRUE(s) << s.error().message();
  const std::set<platform::IconHandle> icons = ui_.live_icons();
  ASSERT_EQ(icons.size(), 2u);
  // Passes run every millisecond; wait (bounded) until one has set both icons.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waiting for the large icon is enough, since a pass sets the small one first. If the deadline
  // passes, the loop ends and the checks below fail instead of the test hanging.
  while (ui_.WindowIcon(7, platform::ICON_BIG) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(icons.contains(ui_.WindowIcon(7, platform::ICON_SMALL)));
  EXPECT_TRUE(icons.contains(ui_.WindowIcon(7, platform::ICON_BIG)));
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(ui_.live_icons().empty());
}

// One pass of the icon watcher over a desktop, against a job holding process 1001.
class IconPassTest : public ::testing::Test {
 protected:
  // The first process gets id 1001, which the windows below refer to. A failed ASSERT here keeps
  // the test body from running with an empty group_.
  void SetUp() override {
    processes_.AddProgram({.runs_until_killed = true});
    auto created = processes_.CreateProcess({.application_name = "C:\\b.exe"});
    ASSERT_TRUE(created);
    process_ = std::move(created->process);
    auto group = internal::AttachProcessGroup(processes_, created->process_id);
    ASSERT_TRUE(group);
    group_ = std::move(*group);
  }

  // The fake records other window calls too, so the icon changes are filtered out in the order
  // they were made.
  std::vector<std::string> SetIconCalls() {
    std::vector<std::string> out;
    for (const std::string& c : ui_.calls()) {
      if (c.starts_with("SetIcon")) out.push_back(c);
    }
    return out;
  }

  // group_ was attached through processes_, so it is declared later and destroyed while the fake
  // still exists.
  FakeProcesses processes_;
  FakeWindowsUi ui_;
  std::unique_ptr<platform::ProcessHandle> process_;
  std::unique_ptr<internal::ProcessGroup> group_;
  // Plain numbers and not loaded icons; they are chosen to be easy to find in the recorded calls.
  const internal::WindowIcons icons_{.small = 501, .large = 502};
};

TEST_F(IconPassTest, OnlyTheSessionsBrowserWindowsWhereTheIconDiffers) {
  // Windows 1 and 2 qualify. The others each fail or vary in one point: 3 has another class, 4 and
  // 5 belong to other process ids, 6 is hung and could block whoever sends it a message, and 8
  // already has the right small icon.
  ui_.AddWindow({.handle = 1, .class_name = "Chrome_WidgetWin_1", .process_id = 1001});
  ui_.AddWindow({.handle = 2, .class_name = "Chromium", .process_id = 1001});
  ui_.AddWindow({.handle = 3, .class_name = "Chrome_WidgetWin_0", .process_id = 1001});
  ui_.AddWindow({.handle = 4, .class_name = "Chrome_WidgetWin_1", .process_id = 2002});
  ui_.AddWindow({.handle = 5, .class_name = "Chrome_WidgetWin_1", .process_id = 0});
  ui_.AddWindow(
      {.handle = 6, .class_name = "Chrome_WidgetWin_1", .process_id = 1001, .hung = true});
  ui_.AddWindow({.handle = 8,
                 .class_name = "Chrome_WidgetWin_1",
                 .process_id = 1001,
                 .small_icon = 501,
                 .big_icon = 99});

  internal::ApplyWindowIcons(ui_, *group_, icons_);
  // The middle number is the size, 0 for small and 1 for large. Window 8 gets just the large icon,
  // because its small one is 501 already.
  EXPECT_EQ(SetIconCalls(),
            (std::vector<std::string>{"SetIcon 1 0 501", "SetIcon 1 1 502", "SetIcon 2 0 501",
                                      "SetIcon 2 1 502", "SetIcon 8 1 502"}));

  // Icons that are ours already are left alone; one that the browser reset is set again.
  ui_.SetWindowIcon(1, platform::ICON_SMALL, 77);
  internal::ApplyWindowIcons(ui_, *group_, icons_);
  // Five calls from the first pass and one from the second, for the small icon that was changed to
  // 77.
  EXPECT_EQ(SetIconCalls().size(), 6u);
  EXPECT_EQ(SetIconCalls().back(), "SetIcon 1 0 501");

  // A closed group owns no window any more.
  ui_.SetWindowIcon(1, platform::ICON_SMALL, 77);
  ASSERT_TRUE(group_->Close());
  internal::ApplyWindowIcons(ui_, *group_, icons_);
  // The small icon of window 1 differs again, so a pass that still took the window for the group's
  // own would have made a seventh call.
  EXPECT_EQ(SetIconCalls().size(), 6u);
}

TEST_F(IconPassTest, GroupCloseIsOnceAndWaitEndsAfterIt) {
  EXPECT_TRUE(group_->Close());
  EXPECT_TRUE(group_->Close());
  // The program was scripted to run until killed, so Wait can return here only because Close has
  // ended it.
  EXPECT_TRUE(group_->Wait(1ms));
  auto calls = processes_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "TerminateJob 0"), 1);
  EXPECT_TRUE(processes_.running().empty());
}

}  // namespace
}  // namespace kv::browserhost
