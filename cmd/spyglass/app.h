#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/browserhost/browserhost.h"
#include "internal/ipc/messages.h"
#include "internal/platform/pipe/named_mutex.h"

// The start-up and lifetime of spyglass: one instance per session, the
// browse-and-restore host opened and closed in vigil through the pipe, the UI host
// in front of it and the app window.
namespace kv::spyglass {

inline constexpr char kAppName[] = "Spyglass";
inline constexpr char kUIMutexName[] = "Local\\Kelvora.Spyglass.UI";
inline constexpr std::uint32_t kMessageBoxIconError = 0x10;

// The UI host as the entry sees it.
class RunningUIHost {
 public:
  virtual ~RunningUIHost() = default;
  // The address the window opens: "http://127.0.0.1:PORT/".
  virtual std::string URL() const = 0;
  // Stops the host: local restore jobs cancelled, the server shut down within 2 s.
  virtual void Close() = 0;
};

// An open app window.
class WindowSession {
 public:
  virtual ~WindowSession() = default;
  // Ends the window and everything it started. Thread-safe.
  virtual Result<> Close() = 0;
  // Waits until the window has ended; its failure when the browser ended abnormally.
  virtual Result<> Wait() = 0;
};

// What run works through; main fills it with the real facilities, tests with fakes.
struct AppDeps {
  platform::NamedMutexes* mutexes = nullptr;
  // One pipe request under the given time-out (Call of the pipe client).
  std::function<Result<ipc::Response>(ipc::Request, std::chrono::seconds)> call;
  // Starts the UI host in front of the browse-and-restore host at `api_base`, with
  // the session token the service gave for it and the closing action of
  // /native/close.
  std::function<Result<std::unique_ptr<RunningUIHost>>(
      const std::string& api_base, const std::string& session_token, std::function<void()> close)>
      start_ui_host;
  std::function<Result<std::unique_ptr<WindowSession>>(browserhost::LaunchOptions)> launch;
  // Brings the running instance's window to the front.
  std::function<void()> activate_window;
  // Shows a message box with the caption Header(title); its failure is returned.
  std::function<Result<>(std::string_view title, std::string_view text, std::uint32_t style)>
      message_box;
  // Writes to standard output.
  std::function<void(std::string_view)> print;
  // Reads an environment variable (empty when unset).
  std::function<std::string(const char*)> getenv;
  // Ends the process with a status (the flag parser's exits); writes of the flag
  // parser go to `flag_output`.
  std::function<void(int)> exit;
  std::FILE* flag_output = stderr;
  // Signalled on an interrupt or a termination request.
  std::stop_token interrupted;
};

// The single-instance check: whether this process is the first, and for the first
// one the handle that keeps the mutex (released when destroyed). When the mutex
// cannot be checked, a message box says "起動状態を確認できません: " and the error,
// and the process counts as not first; when another instance holds it, that
// instance's window is brought to the front.
struct SingleInstance {
  bool first = false;
  std::unique_ptr<platform::MutexHandle> handle;
};
SingleInstance ensureSingleInstance(AppDeps& deps);

// The start-up and the wait: single instance, the command line (-repository,
// -open), the destination and StartViewHost, the UI host, the line on standard
// output, then the window until it closes or a signal arrives. Unwinds on every way
// out: UI host closed, StopViewHost sent (only once the host was started), mutex
// released. Returns the error that ended the start-up or the window.
Result<> run(const std::vector<std::string>& args, AppDeps& deps);

// The session of browserhost::Launch as a WindowSession.
std::unique_ptr<WindowSession> WrapSession(browserhost::Session session);

}  // namespace kv::spyglass
