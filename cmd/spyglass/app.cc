/*
 * Carries one start of the program from the single-instance check to the unwinding. Control passes
 * from the mutex through the flags and the repository path to the pipe requests, then to the UI
 * host, and last to the browser window or a bare wait for an interrupt. Each ScopeExit is declared
 * right after the step it undoes has succeeded, so an early return undoes what was started, in
 * reverse order. The UI host starts before the window exists, so its closing action reaches the
 * window through a shared SessionSlot.
 */
#include "cmd/spyglass/app.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/flags/flags.h"
#include "internal/platform/core/win32.h"
#include "internal/version/version.h"

namespace kv::spyglass {
namespace {

using namespace std::chrono_literals;

constexpr char kConnectFailed[] =
    "Kelvora Scheduler に接続できません。Scheduler サービスが起動しているか確認してください: ";

class BrowserSession final : public WindowSession {
 public:
  explicit BrowserSession(browserhost::Session s) : session_(std::move(s)) {}
  Result<> Close() override { return session_.Close(); }
  Result<> Wait() override { return session_.Wait(); }

 private:
  browserhost::Session session_;
};

// The window session that the closing action reaches from another task.
class SessionSlot {
 public:
  void Set(WindowSession* s) {
    std::lock_guard lock(mu_);
    session_ = s;
  }
  void CloseIfSet() {
    // Held across Close, so Set(nullptr) cannot return while a closing action is still using the
    // pointer.
    std::lock_guard lock(mu_);
    if (session_) (void)session_->Close();
  }

 private:
  std::mutex mu_;
  WindowSession* session_ = nullptr;  // Guarded by mu_.
};

}  // namespace

std::unique_ptr<WindowSession> WrapSession(browserhost::Session session) {
  return std::make_unique<BrowserSession>(std::move(session));
}

SingleInstance ensureSingleInstance(AppDeps& deps) {
  auto created = deps.mutexes->CreateMutex(kUIMutexName);
  if (!created) {
    (void)deps.message_box(kAppName, "起動状態を確認できません: " + created.error().message(),
                           kMessageBoxIconError);
    return {};
  }
  if (created->already_existed) {
    // Dropped at once, because a Windows mutex exists as long as some handle to it is open, and
    // this process must not prolong it.
    created->handle.reset();
    if (deps.activate_window) deps.activate_window();
    return {};
  }
  return {true, std::move(created->handle)};
}

Result<> run(const std::vector<std::string>& args, AppDeps& deps) {
  // Declared first and so destroyed last: the mutex is given up after StopViewHost has been sent.
  SingleInstance instance = ensureSingleInstance(deps);
  if (!instance.first) return {};

  std::string repository;
  bool open = true;
  flags::FlagSet set("spyglass");
  set.String("repository", &repository,
             "optional repository path override (local or Scheduler SMB destination)");
  set.Bool("open", &open, "open the UI in the Supermium browser beside the program");
  if (auto code = flags::ParseOrExit(set, args, deps.flag_output)) {
    deps.exit(*code);
    return {};
  }
  // The test comes before trimming: a flag of blanks skips the environment, then trims to empty
  // and falls through to the Scheduler's destination.
  if (repository.empty()) repository = deps.getenv("KELVORA_REPOSITORY");

  std::string path(TrimSpace(repository));
  {
    // Sent even when a path is known, but the reply is used just for an empty one. A failure is
    // not reported here; the path stays as it is.
    ipc::Request req;
    req.Type = "GetDestinationAccess";
    auto reply = deps.call(std::move(req), 30s);
    if (path.empty() && reply && reply->OK && reply->Destination) {
      path = std::string(TrimSpace(reply->Destination->Path));
    }
  }

  ipc::Request start;
  start.Type = "StartViewHost";
  start.RepositoryPath = path;
  auto started = deps.call(std::move(start), 60s);
  if (!started) return Error(kConnectFailed + started.error().message(), started.error());
  if (!started->OK || !started->ViewHost || started->ViewHost->URL.empty()) {
    return Error("Spyglass API ホストを開始できません");
  }
  const ipc::ViewHostInfo view = *started->ViewHost;
  ScopeExit stop_view{[&] {
    ipc::Request stop;
    stop.Type = "StopViewHost";
    (void)deps.call(std::move(stop), 15s);
  }};

  // Shared with the callback, which may be kept longer than this call's frame lives.
  auto slot = std::make_shared<SessionSlot>();
  auto host = deps.start_ui_host(view.URL, view.Token, [slot] { slot->CloseIfSet(); });
  if (!host)
    return Error("Spyglass UI ホストを開始できません: " + host.error().message(), host.error());
  ScopeExit close_host{[&] { (*host)->Close(); }};

  deps.print("Spyglass UI at " + (*host)->URL() + " (Scheduler API at " + view.URL + ")\n");

  if (!open) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the stop token alone ends the wait, at once if it was
    // signalled before.
    cv.wait(lock, deps.interrupted, [] { return false; });
    return {};
  }

  browserhost::LaunchOptions options;
  options.AppName = kAppName;
  options.URL = (*host)->URL();
  auto session = deps.launch(std::move(options));
  if (!session) return Error("Supermium: " + session.error().message(), session.error());
  std::shared_ptr<WindowSession> window(std::move(*session));
  slot->Set(window.get());
  // Declared after `window` and the host, so the slot is emptied before the host closes and the
  // session is released.
  ScopeExit unset{[&] { slot->Set(nullptr); }};

  // The window's end, seen from a waiter task.
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  Result<> outcome;
  std::thread waiter([&, window] {
    Result<> r = window->Wait();
    std::lock_guard lock(mu);
    outcome = std::move(r);
    ended = true;
    cv.notify_all();
  });
  // The waiter uses mu, cv and outcome by reference, so it must be joined before they are
  // destroyed.
  ScopeExit join{[&] { waiter.join(); }};

  std::unique_lock lock(mu);
  cv.wait(lock, deps.interrupted, [&] { return ended; });
  // When the window's end and an interrupt coincide, `ended` is true and the window's outcome is
  // reported.
  if (!ended) {
    // Released so that the waiter can store its outcome as soon as Close has ended the window.
    lock.unlock();
    (void)window->Close();
    return {};
  }
  if (!outcome) {
    return Error("Supermium が異常終了しました: " + outcome.error().message(), outcome.error());
  }
  return {};
}

}  // namespace kv::spyglass
