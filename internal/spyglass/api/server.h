#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/appdata/paths.h"
#include "internal/base/error.h"
#include "internal/exploreraccess/access.h"
#include "internal/httpx/server.h"
#include "internal/ipc/messages.h"
#include "internal/platform/fs/file_system.h"
#include "internal/spyglass/api/images.h"
#include "internal/transport/transport.h"

// The browse-and-restore host: the loopback HTTP/JSON API inside the service through
// which the browse-and-restore app reads one repository.
namespace kv::spyglass::api {

// What the service gives a host when it opens one. Every function member has a
// default that talks to the real system.
struct HostOptions {
  // True when the client that opened the host is privileged. Only such a session
  // may attach a repository in ModeAdmin or attach a path other than the service's
  // destination.
  bool privileged = false;
  // The service's destination path as configured now (unset: the settings'
  // destination cannot be had, and only a privileged session can attach).
  std::function<std::string()> destination;
  // One request to the service's own pipe, under the given time-out (unset:
  // ipc::Call on the service's pipe).
  std::function<Result<ipc::Response>(const ipc::Request&, std::chrono::milliseconds)> call_service;
  // Opens an SMB session for a UNC path (unset: transport::ConnectSMB).
  std::function<Result<transport::SMBConnection>(const std::string& path, const std::string& domain,
                                                 const std::string& user,
                                                 const std::string& password)>
      connect_smb;
  // The data directory (unset: appdata::Resolve()).
  std::optional<appdata::Paths> paths;
  // Partition images inside generations (null: the file-system readers of this
  // build).
  std::shared_ptr<ImageBrowser> images;
  // The native folder of a repository path (unset: platform::NativePath, which maps
  // drive letters and connected shares).
  std::function<Result<std::string>(std::string_view)> native_path;
  // The file system of the access probe (null: the local one).
  platform::FileSystem* fs = nullptr;
};

// The reply text when a session that is not privileged asks for a repository other
// than the service's destination.
inline constexpr char kOtherRepositoryNeedsAdmin[] =
    "保存先以外のリポジトリを開くには管理者権限が必要です";

struct HostState;
namespace testing {
struct ServerAccess;
}

// One browse-and-restore host, from New until Close. Thread-safe.
class Server {
 public:
  // A host for the repository `path` (blank: the path the state file remembers),
  // attached to nothing, with a fresh session token. Resolves the data directory and
  // this PC's machine ID (kept even when empty after a failure). Fails only when no
  // session token can be made ("セッショントークンを生成できません: ...").
  static Result<std::unique_ptr<Server>> New(const std::string& path, HostOptions options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The HTTP handler: the routes behind the request gate, which admits only
  // requests whose Host (and Origin, when present) names `address`
  // ("127.0.0.1:port").
  httpx::Handler Handler(const std::string& address) const;

  // The access mode of the attached repository (ModeUser when none).
  exploreraccess::Mode AccessMode() const;
  // The current session token: 64 lower-case hex digits, from New on; an attach
  // replaces it, a disconnect keeps it (the host stays reachable by its client);
  // empty after Close.
  std::string SessionToken() const;

  // Attaches the repository at `path` (trimmed) and makes a new session token; on
  // failure nothing changes. Errors: "repository path is required", the file
  // information error, "セッショントークンを生成できません: ...".
  Result<> AttachRepository(const std::string& path);

  // Ends the host: cancels restore streams and running jobs, drops the caches, ends
  // the SMB session and wipes the keys and the session token.
  void Close();

 private:
  friend struct testing::ServerAccess;
  explicit Server(std::shared_ptr<HostState> state);
  std::shared_ptr<HostState> state_;
};

}  // namespace kv::spyglass::api
