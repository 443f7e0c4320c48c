// Launch of the app window and the life of its session.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/browserhost/browserhost.h"
#include "internal/browserhost/browserhost_internal.h"
#include "internal/platform/core/win32.h"

extern char** environ;

namespace kv::browserhost {

using internal::ProcessGroup;
using internal::WindowIcons;

// Shared by the Session and its waiter thread. The waiter fills `cmd` and `group` before it
// reports the start, and Launch returns a Session only after that report, so callers can use both
// without a lock.
struct Session::State {
  Host host;
  std::string profile_dir;
  std::unique_ptr<platform::ProcessHandle> cmd;
  std::unique_ptr<ProcessGroup> group;
  std::promise<void> done_promise;
  // Must stay below `done_promise`, because members are initialised in the order of their
  // declaration.
  std::shared_future<void> done = done_promise.get_future().share();
  Result<> wait_err;  // written before `done` is raised, read after it
  std::once_flag close_once;
  std::mutex mu;  // Guards `closing`.
  bool closing = false;
};

namespace {

void RemoveFolder(const std::string& dir) {
  // Taking the error code keeps remove_all from throwing; a folder that cannot be removed is left
  // behind silently.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A new folder "session-" and random digits inside `app_dir`.
Result<std::string> MakeSessionFolder(const std::string& app_dir, RandomSource& random) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t bytes[8];
    KV_TRY(random.Fill(bytes));
    std::uint64_t value = 0;
    // Joins the bytes with the first one highest, then keeps at most ten decimal digits: bytes 0 0
    // 0 0 0 0 1 2 give 258 and the folder "session-258".
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    std::string dir = app_dir + "/session-" + std::to_string(value % 10000000000ULL);
    // mkdir both tests and claims the name in one step, so two launches can't share a folder. Only
    // a name already taken is worth another draw; a different error ends the loop.
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Error::FromErrno(errno, "mkdir " + dir);
  }
  return Error::FromErrno(EEXIST, "mkdir " + app_dir + "/session-*");
}

std::vector<std::string> CallerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Starts the browser suspended, puts it into its job, loads the icons and lets it
// run. Runs on the waiter thread, which the browser's life is tied to.
Result<std::jthread> StartBrowser(Session::State& s, const std::string& browser,
                                  const std::vector<std::string>& args,
                                  const std::string& icon_path) {
  platform::Processes& processes = *s.host.processes;
  const platform::MachineDescription* machine = s.host.machine;
  if (!machine) {
    auto current = platform::CurrentMachine();
    if (!current) return current.error().Wrap("Supermiumを起動できません");
    machine = *current;
  }
  auto program = internal::WindowsPathOf(browser, *machine);
  if (!program) return program.error().Wrap("Supermiumを起動できません");
  auto folder = internal::WindowsPathOf(ParentDir(browser), *machine);
  if (!folder) return folder.error().Wrap("Supermiumを起動できません");
  std::vector<std::string> argv = {*program};
  argv.insert(argv.end(), args.begin(), args.end());

  platform::ProcessStart start;
  start.application_name = *program;
  start.command_line = internal::ArgvToCommandLine(argv);
  start.current_directory = *folder;
  start.environment = CallerEnvironment();
  // Suspended, the browser can't start a child before it is in the job; such a child would escape
  // the group.
  start.creation_flags = platform::CREATE_SUSPENDED;
  auto created = processes.CreateProcess(start);
  if (!created) return created.error().Wrap("Supermiumを起動できません");
  s.cmd = std::move(created->process);
  // Waits without a deadline after the kill, so that the process is gone before Launch removes the
  // profile folder.
  auto kill_browser = [&] {
    (void)s.cmd->Terminate(1);
    (void)s.cmd->Wait(std::chrono::steady_clock::time_point::max());
  };

  auto group = internal::AttachProcessGroup(processes, created->process_id);
  if (!group) {
    kill_browser();
    return group.error().Wrap("Supermium process group");
  }
  s.group = std::move(*group);
  auto fail_with_group = [&](const Error& err) {
    (void)s.group->Close();
    kill_browser();
    return err;
  };

  WindowIcons icons;
  if (!icon_path.empty()) {
    // Loaded while the browser is still suspended, so a bad icon file fails the launch before the
    // browser has run at all.
    auto loaded = internal::LoadWindowIcons(*s.host.windows, icon_path);
    if (!loaded)
      return fail_with_group(loaded.error().Wrap("アプリウィンドウのアイコンを設定できません"));
    icons = *loaded;
  }
  // The lambda catches the early returns of the KV_ macros; in the function body they would leave
  // without destroying the icons or ending the browser.
  auto resumed = [&]() -> Result<> {
    KV_ASSIGN_OR_RETURN(auto thread,
                        processes.OpenThread(platform::THREAD_SUSPEND_RESUME, created->thread_id));
    KV_TRY(thread->Resume());
    return {};
  }();
  if (!resumed) {
    icons.Close(*s.host.windows);
    return fail_with_group(resumed.error().Wrap("Supermiumを起動できません"));
  }
  // An empty jthread is not joinable, which tells WaitForEnd that there is no watcher to stop.
  if (icon_path.empty()) return std::jthread();
  return internal::WatchWindowIcons(*s.host.windows, *s.group, icons, s.host.icon_interval);
}

// The waiter's life after a good start: the browser's end, the job's end, then the
// watcher and the profile folder.
void WaitForEnd(Session::State& s, std::jthread watcher) {
  Result<> outcome;
  while (true) {
    auto deadline = std::chrono::steady_clock::now() + s.host.job_poll;
    auto ended = s.cmd->Wait(deadline);
    if (!ended) {
      outcome = ended.error();
      break;
    }
    if (*ended) {
      auto code = s.cmd->GetExitCode();
      if (!code) {
        outcome = code.error();
      } else if (*code != 0) {
        outcome = Error("exit status " + std::to_string(*code));
      }
      break;
    }
    // Keeps the pace at one round per `job_poll` even if Wait came back before its deadline.
    std::this_thread::sleep_until(deadline);
  }
  // The browser's exit does not end the session: descendants may still run in the job. An error of
  // the browser itself takes precedence over one from this wait.
  Result<> drained = s.group->Wait(s.host.job_poll);
  if (outcome && !drained) outcome = drained;
  (void)s.group->Close();
  {
    std::lock_guard lock(s.mu);
    // After a requested close the browser's exit code only reflects the kill, so the outcome
    // becomes success.
    if (s.closing) outcome = {};
  }
  s.wait_err = outcome;
  if (watcher.joinable()) {
    // The watcher refers to the group and the windows, so it is stopped and joined before `done`
    // is raised and the owner may let go of them.
    watcher.request_stop();
    watcher.join();
  }
  RemoveFolder(s.profile_dir);
  // Comes last: whoever wakes on `done` finds `wait_err` written and the folder's removal already
  // attempted.
  s.done_promise.set_value();
}

}  // namespace

Session::Session(std::shared_ptr<State> state, std::thread waiter)
    : state_(std::move(state)), waiter_(std::move(waiter)) {}

Session::Session(Session&&) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The old session is ended first, since assigning to a std::thread that is still joinable
    // terminates the program.
    if (state_) (void)Close();
    if (waiter_.joinable()) waiter_.join();
    state_ = std::move(other.state_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Session::~Session() {
  // Destroying a Session ends its browser. One that was moved from has no state and a thread that
  // is not joinable, so nothing happens.
  if (state_) (void)Close();
  if (waiter_.joinable()) waiter_.join();
}

// Ends the job and blocks until the waiter has cleaned up. Only the first call closes the job and
// can return its error; later or concurrent calls wait for the same end and return success.
Result<> Session::Close() {
  if (!state_ || !state_->cmd) return {};
  Result<> closed;
  std::call_once(state_->close_once, [&] {
    {
      std::lock_guard lock(state_->mu);
      // Set before the job is closed, so that the waiter, woken by the browser's end, already sees
      // that the end was wanted.
      state_->closing = true;
    }
    closed = state_->group->Close();
  });
  state_->done.wait();
  return closed;
}

std::shared_future<void> Session::Done() const { return state_->done; }

Result<> Session::Wait() const {
  state_->done.wait();
  return state_->wait_err;
}

const std::string& Session::ProfileDir() const { return state_->profile_dir; }

Result<Session> Launch(LaunchOptions options) { return Launch(std::move(options), DefaultHost()); }

Result<Session> Launch(LaunchOptions options, const Host& host_in) {
  if (TrimSpace(options.AppName).empty()) return Error("browser app name is required");
  Host defaults = DefaultHost();
  Host host = host_in;
  // Fields left null take the defaults. `machine` may stay null here, as StartBrowser looks up the
  // current one then.
  if (!host.processes) host.processes = defaults.processes;
  if (!host.windows) host.windows = defaults.windows;
  if (!host.random) host.random = defaults.random;
  if (!host.program_path) host.program_path = defaults.program_path;

  std::string browser(TrimSpace(options.BrowserPath));
  if (browser.empty()) {
    KV_ASSIGN_OR_RETURN(browser, ResolveExecutable(options.BaseDir, host));
  }
  const std::string root = options.ProfileRoot.empty() ? DefaultProfileRoot() : options.ProfileRoot;
  const std::string app_dir = CleanNativePath(root + "/" + internal::SafeName(options.AppName));
  KV_TRY_CTX(internal::EnsurePrivateFolder(root), "Supermium profile root");
  KV_TRY_CTX(internal::EnsurePrivateFolder(app_dir), "Supermium profile root");
  KV_ASSIGN_OR_RETURN(std::string profile, MakeSessionFolder(app_dir, *host.random),
                      "Supermium profile");
  // From here on the profile folder exists, so each failure has to remove it.
  auto args = Arguments(options.URL, profile, options.ExtraArgs, host.as_root);
  if (!args) {
    RemoveFolder(profile);
    return args.error();
  }

  auto state = std::make_shared<Session::State>();
  state->host = host;
  state->profile_dir = profile;
  // Carries the result of the start back from the waiter thread. It is separate from
  // `done_promise`, which is raised only when a session that did start is over.
  std::promise<Result<>> started;
  auto started_future = started.get_future();
  std::thread waiter([state, browser, args = *args, icon = options.IconPath,
                      started = std::move(started)]() mutable {
    auto watcher = StartBrowser(*state, browser, args, icon);
    if (!watcher) {
      started.set_value(watcher.error());
      return;
    }
    started.set_value(Result<>());
    WaitForEnd(*state, std::move(*watcher));
  });
  Result<> result = started_future.get();
  if (!result) {
    // The failed waiter has returned or is about to; joining it first is required before the
    // thread object goes.
    waiter.join();
    RemoveFolder(profile);
    return result.error();
  }
  return Session(std::move(state), std::move(waiter));
}

}  // namespace kv::browserhost
