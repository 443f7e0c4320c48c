/*
 * Runs helm's UI as a single instance. RunWindow takes a named mutex; a later start finds it
 * taken, brings the existing window forward and ends. The first start sets up the log, the
 * application and the web host, opens a browser session on the host's URL and blocks until that
 * session ends. Errors travel up as results and end in a native message box.
 */
#include "cmd/helm/window.h"

#include <mutex>
#include <optional>

#include "cmd/helm/app.h"
#include "cmd/helm/webhost.h"
#include "internal/appdata/paths.h"
#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/browserhost/browserhost.h"
#include "internal/logx/logger.h"
#include "internal/platform/core/win32.h"
#include "internal/version/version.h"

namespace kv::helm {

// Has three outcomes: an error, a null handle when the name already exists, and an owned handle
// that the caller must keep for as long as it counts as the running instance.
Result<std::unique_ptr<platform::MutexHandle>> acquireUIMutex(platform::NamedMutexes& mutexes,
                                                              std::string_view name) {
  KV_ASSIGN_OR_RETURN(platform::CreatedMutex created, mutexes.CreateMutex(name));
  if (created.already_existed) return std::unique_ptr<platform::MutexHandle>();
  return std::move(created.handle);
}

void activateKelvoraWindow(platform::WindowsUi& windows) {
  const platform::WindowHandle window = version::FindProgramWindow(kAppName, windows);
  if (window == 0) return;
  (void)windows.ShowWindow(window, platform::SW_RESTORE);
  (void)windows.SetForegroundWindow(window);
}

void showNativeError(platform::Dialogs& dialogs, std::string_view title, std::string_view text) {
  // Invalid UTF-8 is repaired first, and a failed conversion leaves an empty string, so the box
  // appears in either case.
  const std::u16string caption = ToUtf16(ToValidUtf8(version::Header(title))).value_or(u"");
  const std::u16string body = ToUtf16(ToValidUtf8(text)).value_or(u"");
  dialogs.MessageBox(0, body, caption, platform::MB_ICONERROR);
}

Result<> runWebUI() {
  const appdata::Paths paths = appdata::Resolve();
  std::optional<logx::OpenedLog> log;
  if (auto opened = logx::Init(paths.Logs, "helm", "info")) {
    log = std::move(*opened);
    log->logger.Info("helm web UI started");
  }
  // Scope exits and locals unwind in reverse: the host closes first, then the application goes,
  // then the log file closes.
  ScopeExit close_log{[&] {
    if (log) (void)log->file.Close();
  }};

  KV_ASSIGN_OR_RETURN(std::unique_ptr<helmApplication> app, newHelmApplication());

  // The session holder. The close route runs the callback on a task of its own,
  // which may outlive this function, so both share the holder.
  struct Holder {
    std::mutex mu;
    std::shared_ptr<browserhost::Session> session;  // Guarded by mu.
  };
  auto holder = std::make_shared<Holder>();
  auto close_session = [holder] {
    std::shared_ptr<browserhost::Session> s;
    {
      std::lock_guard lock(holder->mu);
      // Copying the pointer under the lock keeps the session alive while Close runs outside it.
      // Before the launch has finished it is null and closing does nothing.
      s = holder->session;
    }
    if (s) (void)s->Close();
  };

  auto host = startWebHost(*app, close_session);
  if (!host) return Error("Web UI ホストを開始できません: " + host.error().message(), host.error());
  ScopeExit close_host{[&h = *host] { h->Close(); }};

  browserhost::LaunchOptions options;
  options.AppName = kAppName;
  options.URL = (*host)->URL();
  browserhost::Host browser = browserhost::DefaultHost();
  KV_ASSIGN_OR_RETURN(options.IconPath, browser.program_path());
  options.ExtraArgs = {"--window-size=1000,620"};
  KV_ASSIGN_OR_RETURN(browserhost::Session launched,
                      browserhost::Launch(std::move(options), browser));
  auto session = std::make_shared<browserhost::Session>(std::move(launched));
  {
    std::lock_guard lock(holder->mu);
    holder->session = session;
  }
  Result<> outcome = session->Wait();
  if (log) log->logger.Info("helm web UI exited");
  (void)session->Close();
  return outcome;
}

int RunWindow() {
  platform::Dialogs& dialogs = platform::LocalDialogs();
  auto mutex = acquireUIMutex(platform::LocalNamedMutexes(), kUIMutexName);
  if (!mutex) {
    showNativeError(dialogs, kAppName, "起動状態を確認できません: " + mutex.error().message());
    return 0;
  }
  // Here the call succeeded but the handle is null: another instance holds the name.
  if (!*mutex) {
    activateKelvoraWindow(platform::LocalWindowsUi());
    return 0;
  }
  if (auto r = runWebUI(); !r) showNativeError(dialogs, kAppName, r.error().message());
  return 0;
}

}  // namespace kv::helm
