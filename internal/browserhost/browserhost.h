#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/proc/job_object.h"
#include "internal/platform/ui/windows_ui.h"

namespace kv::browserhost {

// A request to open a page in an app window. File paths are native.
struct LaunchOptions {
  // The app's name; must not be blank. Its safe form names the app's folder under
  // the profile root.
  std::string AppName;
  // The page to show; must begin with "http://127.0.0.1:".
  std::string URL;
  // The browser program; when blank, ResolveExecutable finds it from BaseDir.
  std::string BrowserPath;
  // The folder that holds Browser/Supermium; when blank, the running program's folder.
  std::string BaseDir;
  // The root of all profile folders; when empty, DefaultProfileRoot().
  std::string ProfileRoot;
  // A file whose first icon replaces the icons of the browser's windows; when empty
  // the icons are left alone.
  std::string IconPath;
  // Browser arguments appended after the fixed ones.
  std::vector<std::string> ExtraArgs;
};

// What the window host runs on. DefaultHost() fills it for this process; tests
// replace parts.
struct Host {
  platform::Processes* processes = nullptr;
  platform::WindowsUi* windows = nullptr;
  RandomSource* random = nullptr;
  // The drive table through which the browser program and its folder are named to
  // the process facility; null means CurrentMachine().
  const platform::MachineDescription* machine = nullptr;
  // Running as root (effective user 0): the browser is started with --no-sandbox,
  // which it needs there.
  bool as_root = false;
  // The folders searched for "chromium" when no browser lies beside the program, in
  // the form of $PATH.
  std::string search_path;
  // The native path of the running program.
  std::function<Result<std::string>()> program_path;
  // How often the icon watcher makes a pass, and how often the job is polled while
  // the browser's last processes end.
  std::chrono::milliseconds icon_interval{500};
  std::chrono::milliseconds job_poll{100};
};

// The process-wide facilities, $PATH, the effective user and /proc/self/exe.
Host DefaultHost();

// The root of the profile folders: $KELVORA_DATA_DIR (trimmed, when not blank)
// joined with "BrowserProfiles"; else $LOCALAPPDATA (likewise) joined with
// "Kelvora/BrowserProfiles"; else the temporary folder ($TMPDIR, else /tmp) joined
// with "Kelvora-BrowserProfiles-<uid>", a folder of this user's own (any user can
// make folders there, so Start checks whose it is). Never fails.
std::string DefaultProfileRoot();

// The browser program for base folder `base` (blank: the running program's folder,
// whose lookup error is returned unchanged): the first of "chrome.exe",
// "supermium.exe" and "chrome" in base/Browser/Supermium that exists and is not a
// folder; else "chromium" in the search path. Fails with "Supermium Portable が見つ
// かりません: " and the Browser/Supermium folder.
Result<std::string> ResolveExecutable(const std::string& base);
Result<std::string> ResolveExecutable(const std::string& base, const Host& host);

// The browser's arguments: "--app=" URL, "--user-data-dir=" the profile folder, the
// fixed flags, "--no-sandbox" when `no_sandbox`, then `extra` in order. The URL must
// begin with "http://127.0.0.1:" ("Supermium UI URL must use IPv4 loopback"), then
// the profile folder must not be blank ("Supermium profile directory is required").
Result<std::vector<std::string>> Arguments(const std::string& url, const std::string& profile,
                                           const std::vector<std::string>& extra,
                                           bool no_sandbox = false);

// One running app window: the browser and every process it started, in a job that
// ends them all when the session is closed or this process ends. Move-only. The
// destructor closes the session quietly.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Ends every process of the session and waits until the session has ended and its
  // profile folder is gone. Returns the failure of ending the job; a second call,
  // or one after the session ended by itself, returns no error. Thread-safe.
  Result<> Close();

  // Raised once the session has ended and its profile folder is gone.
  std::shared_future<void> Done() const;

  // Waits for Done() and gives the session's outcome: no error when the browser
  // exited with code 0 and its job became empty, or when Close ended it; "exit
  // status N" when it exited with another code; the job query's failure
  // ("QueryInformationJobObject: ...") when that failed. Thread-safe.
  Result<> Wait() const;

  // The session's profile folder (native).
  const std::string& ProfileDir() const;

  struct State;

 private:
  friend Result<Session> Launch(LaunchOptions options, const Host& host);
  Session(std::shared_ptr<State> state, std::thread waiter);

  std::shared_ptr<State> state_;
  std::thread waiter_;
};

// Starts the browser in app mode on options.URL with a fresh profile folder inside
// the app's folder under the profile root, in a new job that kills it when closed,
// and returns the running session. Every failure after the profile folder exists
// removes it again; the texts:
//   "browser app name is required"; ResolveExecutable's error;
//   "Supermium profile root: " / "Supermium profile: " and the cause;
//   Arguments' errors; "Supermiumを起動できません: " and the cause;
//   "Supermium process group: " and the cause (the browser is killed first);
//   "アプリウィンドウのアイコンを設定できません: " and "extract application icon from
//   PATH: cause" (the browser is killed first).
Result<Session> Launch(LaunchOptions options);
Result<Session> Launch(LaunchOptions options, const Host& host);

}  // namespace kv::browserhost
