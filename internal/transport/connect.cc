/*
 * Connects to SMB shares through the Windows network calls, checks the destination folder and
 * repeats transient failures. ConnectSMB finds the share root, prepares the network on WinPE, and
 * runs connectSMBCandidates under a retry loop; there connectSMBOnce adds the connection for one
 * user name and verifies the folder. The result carries a Cleanup that the caller runs once
 * finished with the share, as ProbeSMB does after its probe. RetrySMBOperation applies a similar
 * retry window to work done later. Time, file system and network access come from Env.
 */
#include <algorithm>
#include <mutex>
#include <string>

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/win32.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"
#include "internal/winpath/path.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kWinPENetworkLimit = 90s;
constexpr auto kWinPEPause = 400ms;
constexpr auto kRetryWindow = 60s;
constexpr auto kConnectRetryPause = 3s;
constexpr auto kOperationRetryMaxPause = 5s;
constexpr std::uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;

struct Connected {
  std::string native_path;
  Cleanup cleanup;
};

void WipeU16(std::u16string& s) {
  Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()),
                               s.size() * sizeof(char16_t)));
}

// UTF-16 of `text` (invalid UTF-8 bytes become U+FFFD), or nothing when it holds a
// NUL character, which a NUL-terminated text cannot carry.
std::optional<std::u16string> ToWide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string valid = ToValidUtf8(text);
  auto wide = ToUtf16(valid);
  // The intermediate copy is wiped because `text` may be a password.
  Wipe(valid);
  return wide;
}

Result<std::string> NativeOf(std::string_view path, const Env& env) {
  return env.native_path ? env.native_path(path) : platform::NativePath(path);
}

// The destination folder must exist and be a folder; returns its native path.
Result<std::string> verifyShareAccess(const std::string& path, const Env& env) {
  auto native = NativeOf(path, env);
  if (!native) return native.error().Wrap("stat " + path);
  auto attributes = env.fs->GetAttributes(*native);
  if (!attributes) return attributes.error().Wrap("stat " + path);
  if ((*attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("SMB destination is not a directory: " + path);
  }
  return *native;
}

Result<Connected> connectSMBOnce(const std::string& share_root, const std::string& path,
                                 std::string_view domain, const std::string& candidate,
                                 std::string_view password, const Env& env) {
  std::string user_name = smbUserName(domain, candidate);
  // A domain without a user name is an error, while leaving both empty connects with the caller's
  // own logon.
  if (user_name.empty() && !TrimSpace(domain).empty()) return Error(ErrUsernameRequired);
  Cleanup cleanup;
  if (runningOnWinPE(env)) {
    cancelWinPESMB(share_root, env);
    // The action holds its own copies of the share root and the Env, since it runs after this call
    // has returned. Outside WinPE the Cleanup stays empty and calling it does nothing.
    cleanup = Cleanup([share_root, env] { cancelWinPESMB(share_root, env); });
  }
  auto result = wnetAddSMBConnection(share_root, user_name, password, env);
  // The folder is checked only once the connection stands; a failure of either step runs the
  // cleanup below, so a failed attempt on WinPE leaves no connection behind for the next one.
  Result<std::string> native =
      result ? verifyShareAccess(path, env) : Result<std::string>(result.error());
  if (!native) {
    cleanup();
    return native.error();
  }
  return Connected{*native, cleanup};
}

Result<Connected> connectSMBCandidates(const std::string& share_root, const std::string& path,
                                       std::string_view domain, std::string_view user,
                                       std::string_view password, const Env& env) {
  // Returned as it is when there are no candidates.
  Result<Connected> last = Error(ErrSMBNet);
  for (const std::string& candidate : smbUserCandidates(domain, user, share_root)) {
    last = connectSMBOnce(share_root, path, domain, candidate, password, env);
    if (last) return last;
    auto code = smbNetCode(last.error());
    // Only these codes justify another user name; any other failure, such as a refused password,
    // is returned at once. A credential conflict counts only on WinPE, where the next attempt
    // first cancels the existing connections.
    bool next =
        code && (*code == platform::ERROR_BAD_NETPATH || *code == platform::ERROR_BAD_NET_NAME ||
                 *code == ERROR_NO_SUCH_LOGON_SESSION ||
                 (*code == platform::ERROR_SESSION_CREDENTIAL_CONFLICT && runningOnWinPE(env)));
    if (!next) return last;
  }
  return last;
}

// Attempts until success, a failure that is not transient, or 60 seconds after
// the first transient failure, pausing up to 3 seconds between attempts.
// The end of a wait of `limit` that starts now, cut to the Env's deadline.
Time waitEnd(const Env& env, Time now, std::chrono::nanoseconds limit) {
  // A zero env.deadline means there is none. With a limit of 90 s and a deadline 20 s away the end
  // is 20 s from now; a deadline already past gives an end before `now`, which callers see as no
  // time left.
  Time end = now + limit;
  if (!env.deadline.IsZero() && env.deadline - end < 0ns) end = env.deadline;
  return end;
}

// The window opens at the first transient failure, so the time the first attempt took does not
// count. If attempts fail instantly they run at 0, 3, 6, ... 60 s. A failure at 58 s pauses for
// the 2 s left and gets one last attempt.
template <class T>
Result<T> retrySMBConnection(const std::function<Result<T>()>& attempt, const Env& env) {
  std::optional<Time> deadline;
  for (;;) {
    Result<T> r = attempt();
    if (r || !isTransientSMBError(r.error())) return r;
    Time now = env.clock->Now();
    if (!deadline) deadline = waitEnd(env, now, kRetryWindow);
    auto left = *deadline - now;
    if (left <= 0ns) return r;
    env.clock->Sleep(std::min<std::chrono::nanoseconds>(left, kConnectRetryPause));
  }
}

}  // namespace

// Shared by the copies of a Cleanup, so the action runs once however many of them are called.
struct Cleanup::State {
  std::once_flag once;
  std::function<void()> action;
};

Cleanup::Cleanup(std::function<void()> action) : state_(std::make_shared<State>()) {
  state_->action = std::move(action);
}

void Cleanup::operator()() const {
  if (!state_) return;
  // A second thread calling at the same time waits here until the action has finished.
  std::call_once(state_->once, [this] {
    if (state_->action) state_->action();
  });
}

const Env& DefaultEnv() {
  static const Env env;
  return env;
}

Result<> wnetAddSMBConnection(const std::string& share_root, const std::string& user_name,
                              std::string_view password, const Env& env) {
  auto remote = ToWide(share_root);
  if (!remote) return Error(ErrInvalidShareName);
  auto user = ToWide(user_name);
  if (!user) return Error(ErrInvalidUsername);
  auto pass = ToWide(password);
  if (!pass) return Error(ErrInvalidPassword);

  platform::NetResource resource;
  resource.type = platform::RESOURCETYPE_DISK;
  resource.remote_name = remote->c_str();
  // Without a user name Windows connects with the caller's own logon; a password
  // goes along whenever a user name or a password is given, empty or not.
  const char16_t* user_arg = user_name.empty() ? nullptr : user->c_str();
  // With neither user nor password both arguments are null. User "u" with an empty password passes
  // a pointer to an empty text, which Windows takes as "no password", whereas null would mean the
  // default one.
  const char16_t* pass_arg = (!user_name.empty() || !password.empty()) ? pass->c_str() : nullptr;
  std::uint32_t code =
      env.connections->AddConnection2(resource, pass_arg, user_arg, platform::CONNECT_TEMPORARY);
  // Wiped after the call, as pass_arg points into this buffer, and before the result is looked at,
  // so that success and failure both pass through it.
  WipeU16(*pass);
  if (code != 0) return smbNetError(code);
  return {};
}

void cancelWinPESMB(const std::string& share_root, const Env& env) {
  std::string host = shareHost(share_root);
  // For \\srv\data this cancels \\srv\data, \\srv\IPC$ and \\srv, since a session held on any of
  // them can conflict with new credentials. The final `true` forces the disconnect even with files
  // open.
  for (const std::string& name : {share_root, "\\\\" + host + "\\IPC$", "\\\\" + host}) {
    auto wide = ToWide(name);
    if (!wide) continue;
    // Failures here do not matter: the next connection attempt reports its own.
    (void)env.connections->CancelConnection2(wide->c_str(), 0, true);
  }
}

Result<SMBConnection> ConnectSMB(std::string_view path, std::string_view domain,
                                 std::string_view user, std::string_view password, const Env& env) {
  KV_ASSIGN_OR_RETURN(std::string root, shareRoot(path));
  std::string use_path(path);
  if (runningOnWinPE(env)) {
    const Time now = env.clock->Now();
    // Turns the end back into a duration: at most 90 s, less when env.deadline is nearer.
    waitForWinPENetwork(shareHost(root), waitEnd(env, now, kWinPENetworkLimit) - now, env);
    // Both the root and the path may be replaced here, so later steps and the returned connection
    // use these values instead of the caller's path.
    std::tie(root, use_path) = resolveWinPESMBUNC(root, use_path, env);
    env.clock->Sleep(kWinPEPause);
  }
  // Capturing by reference is enough because the attempts run before this call returns.
  std::function<Result<Connected>()> attempt = [&] {
    return connectSMBCandidates(root, use_path, domain, user, password, env);
  };
  KV_ASSIGN_OR_RETURN(Connected connected, retrySMBConnection(attempt, env));
  return SMBConnection{use_path, connected.native_path, connected.cleanup};
}

Result<> ProbeSMB(std::string_view path, std::string_view domain, std::string_view user,
                  std::string_view password, const Env& env) {
  auto connection = ConnectSMB(path, domain, user, password, env);
  if (!connection) return FormatSMBError(connection.error());
  // Uses the connection's path, which may differ from `path` on WinPE. The result is kept while
  // the cleanup runs, so the share is released whether or not the probe succeeded.
  Result<> probed = Probe(winpath::Clean(connection->path), env);
  connection->cleanup();
  return FormatSMBError(probed);
}

Result<> VerifySMB(std::string_view path, std::string_view domain, std::string_view user,
                   std::string_view password, const Env& env) {
  return ProbeSMB(path, domain, user, password, env);
}

// Pauses grow by one second per failure up to 5 s: with instant failures the operation runs at 0,
// 1, 3, 6, 10, 15, 20, ... 60 s. `stop` is looked at only during a pause, so an operation already
// running is not interrupted.
Result<> RetrySMBOperation(std::stop_token stop, const std::function<Result<>()>& operation,
                           const Env& env) {
  std::optional<Time> deadline;
  for (int failures = 1;; ++failures) {
    Result<> r = operation();
    // A share whose server went away fails as Windows reports it.
    if (!r) r = platform::SharedFileError(r.error());
    if (r || !isTransientSMBError(r.error())) return r;
    Time now = env.clock->Now();
    if (!deadline) deadline = now + kRetryWindow;
    auto left = *deadline - now;
    if (left <= 0ns) return r;
    std::chrono::nanoseconds wait = std::chrono::seconds(failures);
    wait = std::min<std::chrono::nanoseconds>({wait, kOperationRetryMaxPause, left});
    if (!env.clock->Sleep(wait, stop)) return Error(ErrCancelled);
  }
}

}  // namespace kv::transport
