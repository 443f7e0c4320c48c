#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/fs/file_system.h"
#include "internal/platform/smb/net_connection.h"
#include "internal/platform/smb/network.h"

// Making a backup destination usable: probing that a folder is writable, connecting
// SMB shares (also under Windows PE), and telling SMB failures apart for users.
// Destination paths are Windows paths ("D:\Backups", "\\nas\share\pc1"); files are
// reached through platform::NativePath at the moment they are opened.
namespace kv::transport {

// The facilities the operations use. The defaults are the process-wide stand-ins;
// tests replace them with fakes.
struct Env {
  platform::NetConnections* connections = &platform::SystemNetConnections();
  platform::Network* network = &platform::SystemNetwork();
  platform::FileSystem* fs = &platform::LocalFileSystem();
  Clock* clock = &SystemClock();
  // The value of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(const std::string&)> get_env;
  // The native path of a Windows path; platform::NativePath when empty.
  std::function<Result<std::string>(std::string_view)> native_path;
  // When not zero, the time by which every retry and wait of ConnectSMB ends (the
  // retry window and the Windows PE network wait are cut short to it), so that a
  // caller with a deadline of its own is answered in time.
  Time deadline;
};

// The process-wide default Env.
const Env& DefaultEnv();

// The error RetrySMBOperation returns when its stop token ends a wait.
inline constexpr Sentinel ErrCancelled{"context canceled"};

// Failures of ConnectSMB before any connection is tried.
inline constexpr Sentinel ErrNotUNC{"SMB destination must be a UNC path"};
inline constexpr Sentinel ErrInvalidUNC{"invalid UNC path"};
inline constexpr Sentinel ErrUsernameRequired{
    "SMB username is required when a domain is specified"};
inline constexpr Sentinel ErrInvalidShareName{"invalid SMB share name"};
inline constexpr Sentinel ErrInvalidUsername{"invalid SMB username"};
inline constexpr Sentinel ErrInvalidPassword{"invalid SMB password"};

// Gives up a connection made by ConnectSMB. Copies share one state, and the
// action runs at most once however often and from whichever copy it is called.
// A default Cleanup does nothing.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> action);
  void operator()() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A connected SMB destination. Its cleanup uses the facilities of the Env that
// ConnectSMB was given, which must outlive it.
struct SMBConnection {
  // The destination path to use from now on: the given path, or under Windows PE
  // the path with an IPv4 host replaced by the server's NetBIOS name.
  std::string path;
  // The native folder of `path` while the share stays connected.
  std::string native_path;
  // Cancels the connection under Windows PE; does nothing elsewhere.
  Cleanup cleanup;
};

// Proves that `destination` is writable: creates its ".tmp" folder (and every
// missing parent, so a missing destination is created too) and in it a new file
// ".kelvora_conn_probe.YYYYMMDDThhmmss.mmmZ" (UTC now) holding "probe", flushed to
// disk. The file is left in place. Errors: "create probe directory %s: cause" or
// "write probe file %s: cause" with the Windows path; a probe file that exists
// already (two probes within a millisecond) fails the second.
Result<> Probe(std::string_view destination, const Env& env = DefaultEnv());

// Connects the share of UNC path `path` with `domain`, `user` and `password`,
// trying the user name forms in turn and retrying transient network failures for
// 60 seconds, and checks that `path` is a reachable folder. Under Windows PE it
// first waits for the network (90 seconds at most) and rewrites an IPv4 host to
// its NetBIOS name. The errors are the raw ones (pass them to FormatSMBError
// before users see them).
Result<SMBConnection> ConnectSMB(std::string_view path, std::string_view domain,
                                 std::string_view user, std::string_view password,
                                 const Env& env = DefaultEnv());

// ConnectSMB, then Probe of the cleaned path, then the cleanup. The error is
// already formatted by FormatSMBError.
Result<> ProbeSMB(std::string_view path, std::string_view domain, std::string_view user,
                  std::string_view password, const Env& env = DefaultEnv());

// ProbeSMB under the name of the check before a backup starts.
Result<> VerifySMB(std::string_view path, std::string_view domain, std::string_view user,
                   std::string_view password, const Env& env = DefaultEnv());

// The user-facing form of an SMB failure, a new error without the cause:
//   credential conflict: "同じサーバーへ別の資格情報で接続済みです。エクスプローラー等の接続を切るか、同じユーザーで開いてください"
//   logon failure:       "認証に失敗しました。ユーザー名とパスワードを確認してください"
//   transient failure:   "ネットワークに一時接続できません。再接続してください"
//   otherwise the error's own text; one longer than 120 bytes is cut at the last
//   character boundary at or before byte 117 and "..." appended.
Error FormatSMBError(const Error& err);
// FormatSMBError of a failure; success stays success.
Result<> FormatSMBError(const Result<>& result);

// True for the failures that FormatSMBError renders as texts of their own: a
// credential conflict, a logon failure or a transient network failure.
bool IsSMBFailure(const Error& err);

// FormatSMBError of an SMB failure (IsSMBFailure); any other error comes back
// unchanged, with its whole text and its cause.
Error SMBUserError(const Error& err);

// True for a rejected user name or password (codes 1326 and 86, or their texts).
bool IsLogonError(const Error& err);
// True when the server already has a connection of this user with other
// credentials (code 1219, or its texts).
bool IsSessionCredentialConflict(const Error& err);

// Runs `operation` until it succeeds or fails with a failure that is not a
// transient network failure; failures are first seen as Windows reports them
// (platform::SharedFileError: a share whose server went away gives
// ERROR_NETNAME_DELETED, and the failure returned carries it). After the n-th
// transient failure it waits
// min(n, 5) seconds (never past 60 seconds after the first one) and tries again;
// once that time is up the last failure is returned. A stop request during a wait
// returns ErrCancelled at once.
Result<> RetrySMBOperation(std::stop_token stop, const std::function<Result<>()>& operation,
                           const Env& env = DefaultEnv());

}  // namespace kv::transport
