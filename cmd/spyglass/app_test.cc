/*
 * Drives run from start to return against recording fakes and checks the returned error, the order
 * of the outside effects and the release of the mutex. Fixture builds an AppDeps whose functions
 * append lines to Events; `service` answers the pipe requests, `ui_error` and `launch_error` break
 * a single step, and `on_window` acts on the open window from a second thread. Tests set these
 * fields up first, call Deps, then run, and compare the recorded list. The functions hold the
 * Fixture's address, so it must outlive the AppDeps made from it.
 */
#include "cmd/spyglass/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/testing/wait_until.h"
#include "internal/platform/pipe/testing/fake_named_mutexes.h"

namespace kv::spyglass {
namespace {

using ::testing::ElementsAre;

// Everything the fakes see, in order.
struct Events {
  // Needed because run, the window task and the test's own threads may record or read at the same
  // time.
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
  }
  // Returns a copy, so a caller can search it without the lock while other threads go on adding.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return list;
  }
};

class FakeHost final : public RunningUIHost {
 public:
  explicit FakeHost(Events& e) : events_(e) {}
  std::string URL() const override { return "http://127.0.0.1:5000/"; }
  void Close() override { events_.Add("ui host closed"); }

 private:
  Events& events_;
};

// A window that ends when closed or when End() is called with an outcome.
class FakeWindow final : public WindowSession {
 public:
  explicit FakeWindow(Events& e) : events_(e) {}
  // Records the call even if the window has ended already, so the list shows whether run or the
  // closing action closed it.
  Result<> Close() override {
    events_.Add("window closed");
    End({});
    return {};
  }
  // Blocks run's waiter thread until End has been called. The outcome is copied, so a repeated
  // call gives the same answer.
  Result<> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return outcome_;
  }
  void End(Result<> outcome) {
    std::lock_guard lock(mu_);
    // The first outcome stays: a Close after a crash cannot replace the error with success.
    if (ended_) return;
    ended_ = true;
    outcome_ = std::move(outcome);
    cv_.notify_all();
  }

 private:
  Events& events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  Result<> outcome_;
};

struct Fixture {
  Events events;
  platform::testing::FakeNamedMutexes mutexes;
  // Left null, it stands for a pipe that nobody answers: requests are recorded and then fail with
  // "pipe not found".
  std::function<Result<ipc::Response>(const ipc::Request&)> service;
  std::function<void(FakeWindow&)> on_window;  // runs on a task after the launch
  // A default Result is a success, so these two steps fail just where a case assigns an Error.
  Result<> launch_error;
  Result<> ui_error;
  std::string env_repository;
  std::stop_source interrupt;
  std::string printed;
  std::function<void()> close_action;
  std::thread window_task;

  // A std::thread destroyed while joinable terminates the process, and the task uses this object's
  // members, so it is joined before they go. No thread exists when on_window is unset or the
  // launch failed.
  ~Fixture() {
    if (window_task.joinable()) window_task.join();
  }

  AppDeps Deps() {
    AppDeps d;
    d.mutexes = &mutexes;
    d.call = [this](ipc::Request r, std::chrono::seconds timeout) -> Result<ipc::Response> {
      // The fields are joined by single spaces, so a request with an empty path shows two in a
      // row: "GetDestinationAccess  30s".
      events.Add(r.Type + " " + r.RepositoryPath + " " + std::to_string(timeout.count()) + "s");
      if (!service) return Error("pipe not found");
      return service(r);
    };
    d.start_ui_host = [this](
                          const std::string& base, const std::string& token,
                          std::function<void()> close) -> Result<std::unique_ptr<RunningUIHost>> {
      events.Add("ui host " + base + " " + token);
      // Tested after the event is recorded, so a failed attempt still appears in the expected
      // lists.
      if (!ui_error) return ui_error.error();
      // Kept so that a test can do what the page's close button does.
      close_action = std::move(close);
      return std::make_unique<FakeHost>(events);
    };
    d.launch = [this](browserhost::LaunchOptions o) -> Result<std::unique_ptr<WindowSession>> {
      // " path" would show up if run set BrowserPath; the expected lines lack it, which pins that
      // run leaves it empty.
      events.Add("launch " + o.AppName + " " + o.URL + (o.BrowserPath.empty() ? "" : " path"));
      if (!launch_error) return launch_error.error();
      auto w = std::make_unique<FakeWindow>(events);
      // Taken before the pointer is moved out. The task starts before run receives the session, so
      // it may act while run's slot is still empty.
      FakeWindow* raw = w.get();
      if (on_window) window_task = std::thread([this, raw] { on_window(*raw); });
      return std::unique_ptr<WindowSession>(std::move(w));
    };
    d.activate_window = [this] { events.Add("activate"); };
    d.message_box = [this](std::string_view title, std::string_view text, std::uint32_t style) {
      events.Add("box " + std::string(title) + " " + std::string(text) + " " +
                 std::to_string(style));
      return Result<>();
    };
    d.print = [this](std::string_view s) { printed += s; };
    d.getenv = [this](const char* name) {
      return std::string(name) == "KELVORA_REPOSITORY" ? env_repository : std::string();
    };
    // Comes back instead of ending the process, so run must return by itself after the parser's
    // exit.
    d.exit = [this](int code) { events.Add("exit " + std::to_string(code)); };
    d.interrupted = interrupt.get_token();
    return d;
  }
};

ipc::Response ViewHostReply(std::string url = "http://127.0.0.1:6000/") {
  ipc::Response r;
  r.IPCVersion = 1;
  r.Type = "ViewHost";
  r.OK = true;
  // "tok" is the session token that the "ui host" event must show, which proves that run passes it
  // on.
  r.ViewHost = ipc::ViewHostInfo{url, "tok", 0, ""};
  return r;
}

// A service that answers the destination and starts a host.
std::function<Result<ipc::Response>(const ipc::Request&)> Service(
    std::string destination = "D:\\repo") {
  return [destination](const ipc::Request& r) -> Result<ipc::Response> {
    ipc::Response out;
    out.IPCVersion = 1;
    out.OK = true;
    if (r.Type == "GetDestinationAccess") {
      // Padded with blanks, so the expected "StartViewHost D:\repo 60s" also proves that run trims
      // the destination.
      out.Destination = ipc::DestinationAccess{"local", " " + destination + " ", "", ""};
      return out;
    }
    if (r.Type == "StartViewHost") return ViewHostReply();
    return out;
  };
}

std::string Text(const Result<>& r) { return r ? "" : r.error().message(); }

TEST(RunTest, ASecondStartRaisesTheFirstWindowAndEndsQuietly) {
  Fixture f;
  // Stays alive to the end of the test, so run finds the name taken.
  auto held = f.mutexes.CreateMutex(kUIMutexName);
  ASSERT_TRUE(held.has_value());
  AppDeps d = f.Deps();
  EXPECT_EQ(Text(run({"-repository", "x"}, d)), "");
  // No pipe request and no flag handling may happen: the check comes before both.
  EXPECT_THAT(f.events.Get(), ElementsAre("activate"));
}

TEST(RunTest, AMutexThatCannotBeCheckedIsShownAndEndsTheProgram) {
  Fixture f;
  f.mutexes.SetError(Error("access denied"));
  AppDeps d = f.Deps();
  EXPECT_EQ(Text(run({}, d)), "");
  // The final 16 is kMessageBoxIconError, 0x10, in decimal. The failure is shown in the box and
  // run itself returns no error.
  EXPECT_THAT(f.events.Get(),
              ElementsAre("box Spyglass 起動状態を確認できません: access denied 16"));
}

// The cases fail at ever later steps, and the expected events grow by the matching clean-up:
// StopViewHost appears once the host was started, "ui host closed" once the UI host was.
TEST(RunTest, StartUpFailures) {
  const std::string connect =
      "Kelvora Scheduler に接続できません。Scheduler サービスが起動しているか確認してください: ";
  struct Case {
    std::string name;
    std::function<Result<ipc::Response>(const ipc::Request&)> service;
    Result<> ui_error, launch_error;
    std::string error;
    std::vector<std::string> events;
  } cases[] = {
      {"service not running",
       nullptr,
       {},
       {},
       connect + "pipe not found",
       {"GetDestinationAccess  30s", "StartViewHost  60s"}},
      {"service refuses",
       [](const ipc::Request& r) -> Result<ipc::Response> {
         if (r.Type == "StartViewHost") return Error("IPC request is not authorized");
         return Error("x");
       },
       {},
       {},
       connect + "IPC request is not authorized",
       {"GetDestinationAccess  30s", "StartViewHost  60s"}},
      {"no view host",
       [](const ipc::Request&) -> Result<ipc::Response> {
         // Answers GetDestinationAccess as well. It carries no Destination, so the path stays
         // empty and StartViewHost shows two spaces.
         ipc::Response r = ViewHostReply();
         r.ViewHost.reset();
         return r;
       },
       {},
       {},
       "Spyglass API ホストを開始できません",
       {"GetDestinationAccess  30s", "StartViewHost  60s"}},
      {"empty url",
       [](const ipc::Request&) -> Result<ipc::Response> { return ViewHostReply(""); },
       {},
       {},
       "Spyglass API ホストを開始できません",
       {"GetDestinationAccess  30s", "StartViewHost  60s"}},
      {"ui host fails",
       Service(),
       Error("listen tcp: address in use"),
       {},
       "Spyglass UI ホストを開始できません: listen tcp: address in use",
       {"GetDestinationAccess  30s", "StartViewHost D:\\repo 60s",
        "ui host http://127.0.0.1:6000/ tok", "StopViewHost  15s"}},
      {"browser fails",
       Service(),
       {},
       Error("Supermium Portable が見つかりません: X"),
       "Supermium: Supermium Portable が見つかりません: X",
       {"GetDestinationAccess  30s", "StartViewHost D:\\repo 60s",
        "ui host http://127.0.0.1:6000/ tok", "launch Spyglass http://127.0.0.1:5000/",
        "ui host closed", "StopViewHost  15s"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service = c.service;
    f.ui_error = c.ui_error;
    f.launch_error = c.launch_error;
    AppDeps d = f.Deps();
    EXPECT_EQ(Text(run({}, d)), c.error);
    EXPECT_EQ(f.events.Get(), c.events);
    // The handle must be gone on failing ways out too, or the next start would count as second.
    EXPECT_FALSE(f.mutexes.Exists(kUIMutexName));
  }
}

// The flag goes before the environment, and that before the Scheduler's destination. "   " is not
// empty, so F:\env is not read, but it trims to nothing and D:\repo is used.
TEST(RunTest, RepositoryPathSources) {
  struct Case {
    std::vector<std::string> args;
    std::string env, want;
  } cases[] = {
      {{"-repository", "  E:\\other  "}, "F:\\env", "E:\\other"},
      {{"-repository", "   "}, "F:\\env", "D:\\repo"},
      {{}, "F:\\env", "F:\\env"},
      {{"-repository="}, "", "D:\\repo"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    Fixture f;
    f.service = Service();
    f.env_repository = c.env;
    // Stopped in advance: with -open=false run passes through all its steps, and its wait then
    // returns at once without a second thread.
    f.interrupt.request_stop();
    AppDeps d = f.Deps();
    std::vector<std::string> args = c.args;
    args.push_back("-open=false");
    EXPECT_EQ(Text(run(args, d)), "");
    auto events = f.events.Get();
    // Fatal, because the indexing below needs both entries.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "GetDestinationAccess  30s");
    EXPECT_EQ(events[1], "StartViewHost " + c.want + " 60s");
  }
}

TEST(RunTest, WithoutAWindowItServesUntilInterrupted) {
  Fixture f;
  f.service = Service();
  AppDeps d = f.Deps();
  std::thread interrupter([&] {
    // The third event is the UI host's start, after which run just prints and waits. A stop that
    // arrives before the wait is not lost, since the token stays signalled.
    kv::testing::WaitUntil([&] { return f.events.Get().size() >= 3; }, std::chrono::seconds(2),
                           std::chrono::milliseconds(2));
    f.interrupt.request_stop();
  });
  EXPECT_EQ(Text(run({"-open=false"}, d)), "");
  interrupter.join();
  EXPECT_EQ(f.printed,
            "Spyglass UI at http://127.0.0.1:5000/ (Scheduler API at http://127.0.0.1:6000/)\n");
  EXPECT_THAT(f.events.Get(), ElementsAre("GetDestinationAccess  30s", "StartViewHost D:\\repo 60s",
                                          "ui host http://127.0.0.1:6000/ tok", "ui host closed",
                                          "StopViewHost  15s"));
  EXPECT_FALSE(f.mutexes.Exists(kUIMutexName));
}

// Covers the four ways a window ends. The clean-up must be the same in each; the error and the
// "window closed" event differ.
TEST(RunTest, TheWindowsEndUnwindsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, FakeWindow&)> end;
    std::string error;
    bool window_closed;
  } cases[] = {
      {"user closes the window", [](Fixture&, FakeWindow& w) { w.End({}); }, "", false},
      {"browser crashes", [](Fixture&, FakeWindow& w) { w.End(Error("exit status 3")); },
       "Supermium が異常終了しました: exit status 3", false},
      {"page's close button",
       [](Fixture& f, FakeWindow&) {
         // The action finds the window once run has recorded it.
         kv::testing::WaitUntil(
             [&] {
               // Does nothing while run has not filled its slot, hence the repetition. Once
               // filled, the action calls Close before it returns, so the search below sees the
               // event and the window is closed just once.
               f.close_action();
               auto e = f.events.Get();
               return std::find(e.begin(), e.end(), "window closed") != e.end();
             },
             std::chrono::seconds(2), std::chrono::milliseconds(2));
       },
       "", true},
      {"signal", [](Fixture& f, FakeWindow&) { f.interrupt.request_stop(); }, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service = Service();
    // Capturing both by reference is sound because Fixture's destructor joins the task before the
    // iteration ends.
    f.on_window = [&f, &c](FakeWindow& w) { c.end(f, w); };
    AppDeps d = f.Deps();
    EXPECT_EQ(Text(run({}, d)), c.error);
    std::vector<std::string> want = {"GetDestinationAccess  30s", "StartViewHost D:\\repo 60s",
                                     "ui host http://127.0.0.1:6000/ tok",
                                     "launch Spyglass http://127.0.0.1:5000/"};
    // End leaves no event of its own, so this line is expected where Close was called: by the
    // page's action or by run on a signal.
    if (c.window_closed) want.push_back("window closed");
    want.push_back("ui host closed");
    want.push_back("StopViewHost  15s");
    EXPECT_EQ(f.events.Get(), want);
    EXPECT_FALSE(f.mutexes.Exists(kUIMutexName));
  }
}

TEST(RunTest, BadFlagsExitThroughTheParser) {
  Fixture f;
  f.service = Service();
  // Takes what the flag parser writes, keeping it out of the test's standard error.
  std::FILE* sink = std::tmpfile();
  AppDeps d = f.Deps();
  d.flag_output = sink;
  EXPECT_EQ(Text(run({"-nope"}, d)), "");
  // The exit status is the sole event: flags are parsed before the first pipe request, so nothing
  // needs undoing.
  EXPECT_THAT(f.events.Get(), ElementsAre("exit 2"));
  std::fclose(sink);
}

}  // namespace
}  // namespace kv::spyglass
