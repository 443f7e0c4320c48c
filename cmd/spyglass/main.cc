// spyglass: the browse-and-restore app. Opens the browse-and-restore host in the
// service, serves its page from a loopback UI host and shows it in an app window.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "cmd/spyglass/app.h"
#include "cmd/spyglass/stderr_line.h"
#include "cmd/spyglass/ui_host.h"
#include "internal/appdata/paths.h"
#include "internal/base/unicode.h"
#include "internal/ipc/client.h"
#include "internal/logx/logger.h"
#include "internal/platform/ui/dialogs.h"
#include "internal/platform/ui/windows_ui.h"
#include "internal/version/version.h"

namespace {

// These ask the app to stop through a stop token instead of ending the process with their default
// action.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
// main sends this to the watcher to release it from sigwait. It belongs in the blocked set as
// well, because its default action would end the whole process.
constexpr int kWatcherDone = SIGUSR1;

// Does nothing when no window is found. Both results are dropped, so bringing the window forward
// is best effort.
void ActivateSpyglassWindow() {
  kv::platform::WindowsUi& ui = kv::platform::LocalWindowsUi();
  kv::platform::WindowHandle w = kv::version::FindProgramWindow(kv::spyglass::kAppName, ui);
  if (w == 0) return;
  (void)ui.ShowWindow(w, kv::platform::SW_RESTORE);
  (void)ui.SetForegroundWindow(w);
}

// The text is first made valid UTF-8, so stray bytes in an error message do not stop it from being
// shown. A failed conversion and a zero return from the dialog give the same error.
kv::Result<> MessageBox(std::string_view title, std::string_view text, std::uint32_t style) {
  auto wide_text = kv::ToUtf16(kv::ToValidUtf8(text));
  auto wide_caption = kv::ToUtf16(kv::version::Header(title));
  if (!wide_text || !wide_caption) return kv::Error("MessageBoxW failed");
  int r = kv::platform::LocalDialogs().MessageBox(0, *wide_text, *wide_caption, style);
  if (r == 0) return kv::Error("MessageBoxW failed");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  kv::version::SetConsoleTitle(kv::spyglass::kAppName);

  // Blocked in every thread so that only the watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, kWatcherDone);
  // Threads inherit the mask of the thread that creates them, so this has to run before the
  // watcher or any other thread starts. sigwait also needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source interrupted;
  // The loop goes on after a stop signal, so a second Ctrl+C is absorbed too; repeated stop
  // requests have no further effect. The lambda refers to locals of main and must end before they
  // do.
  std::thread watcher([&set, &interrupted] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig == kWatcherDone) return;
      interrupted.request_stop();
    }
  });

  const kv::appdata::Paths paths = kv::appdata::Resolve();
  std::optional<kv::logx::OpenedLog> log;
  // A log that cannot be opened leaves `log` empty and the app runs without one, which is why
  // later uses test it.
  if (auto opened = kv::logx::Init(paths.Logs, "spyglass", "info")) {
    log = std::move(*opened);
    log->logger.Info("Spyglass started");
  }

  kv::spyglass::AppDeps deps;
  deps.mutexes = &kv::platform::LocalNamedMutexes();
  deps.call = [](kv::ipc::Request r, std::chrono::seconds timeout) {
    return kv::ipc::Call({}, std::move(r), kv::ipc::CallOptions::Timeout(timeout));
  };
  // Converts the concrete host pointer to the RunningUIHost interface that AppDeps expects.
  deps.start_ui_host =
      [](const std::string& base, const std::string& token,
         std::function<void()> close) -> kv::Result<std::unique_ptr<kv::spyglass::RunningUIHost>> {
    KV_ASSIGN_OR_RETURN(auto host, kv::spyglass::startUIHost(base, token, std::move(close)));
    return std::unique_ptr<kv::spyglass::RunningUIHost>(std::move(host));
  };
  deps.launch = [](kv::browserhost::LaunchOptions o)
      -> kv::Result<std::unique_ptr<kv::spyglass::WindowSession>> {
    KV_ASSIGN_OR_RETURN(kv::browserhost::Session s, kv::browserhost::Launch(std::move(o)));
    return kv::spyglass::WrapSession(std::move(s));
  };
  deps.activate_window = ActivateSpyglassWindow;
  deps.message_box = MessageBox;
  deps.print = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  deps.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // std::exit does not unwind main, so the log close and the watcher join below do not run on this
  // path.
  deps.exit = [](int code) { std::exit(code); };
  deps.interrupted = interrupted.get_token();

  // Drops the program name. With argc 3 this holds argv[1] and argv[2]; with argc 0 both ends are
  // argv and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kv::Result<> result = kv::spyglass::run(args, deps);
  if (!result) {
    kv::spyglass::WriteStderrLine(result.error().message());
    if (log) log->logger.Error("Spyglass startup failed", "error", result.error().message());
    (void)MessageBox(kv::spyglass::kAppName, result.error().message(),
                     kv::spyglass::kMessageBoxIconError);
  }
  if (log) (void)log->file.Close();

  // The signal stays pending while blocked, so it is not lost if the watcher is busy with a stop
  // signal. The join must follow, since destroying a joinable std::thread terminates the process.
  pthread_kill(watcher.native_handle(), kWatcherDone);
  watcher.join();
  return 0;
}
