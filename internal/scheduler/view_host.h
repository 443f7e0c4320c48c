#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/exploreraccess/access.h"
#include "internal/httpx/server.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"
#include "internal/scheduler/delegates.h"
#include "internal/spyglass/api/server.h"

// The browse-and-restore host's life inside the service: StartViewHost opens it on
// a loopback port, StopViewHost, the next StartViewHost and the service's stop end
// it. At most one host exists; the scheduler's view lock guards it.
namespace kv::scheduler {

class Scheduler;

inline constexpr char kViewHostType[] = "ViewHost";
inline constexpr char kViewHostStoppedType[] = "ViewHostStopped";
inline constexpr char kViewHostStoppedMessage[] = "Spyglass host stopped";
// The refusals of a client that is not privileged while the open host was opened
// by a privileged one; that host keeps serving.
inline constexpr char kViewHostReplaceNeedsAdmin[] =
    "管理者が開いた Spyglass API ホストは管理者権限がないと置き換えられません";
inline constexpr char kViewHostStopNeedsAdmin[] =
    "管理者が開いた Spyglass API ホストは管理者権限がないと停止できません";

// The HTTP server settings of the host.
httpx::ServerOptions ViewHostServerOptions();

struct ViewHostOptions {
  // Adjusts the host's options before it is made (tests replace the pipe relay).
  std::function<void(spyglass::api::HostOptions&)> adjust;
  // The listen address; "127.0.0.1:0" lets the system pick the port.
  std::string listen_address = "127.0.0.1:0";
};

// Holds the open host. Its operations run with the scheduler's view lock held by
// the caller (Start and Stop take it themselves).
class ViewHostKeeper {
 public:
  explicit ViewHostKeeper(ViewHostOptions options = {});
  ~ViewHostKeeper();

  // StartViewHost: stops the open host, then opens one for the request's
  // repository_path (trimmed; empty: the settings' destination, which may be empty
  // too) and replies "ViewHost" with {url, token, mode, path}, or "Error"; a failed
  // start leaves no host. A client that is not privileged may open only the
  // service's destination, and may not replace a host that a privileged client
  // opened: that request is refused (kViewHostReplaceNeedsAdmin) and the host stays.
  ipc::Response Start(Scheduler& scheduler, const ipc::Context& ctx, const ipc::Request& request);

  // StopViewHost: stops the open host, if any, and replies "ViewHostStopped". A
  // client that is not privileged may not stop a host that a privileged client
  // opened: "Error" with kViewHostStopNeedsAdmin, and the host stays.
  ipc::Response Stop(Scheduler& scheduler, const ipc::Context& ctx);

  // Stops the open host, if any: forgets it, shuts its HTTP server down with 2 s of
  // grace, then closes the host. The caller holds the view lock.
  void StopLocked();

 private:
  struct Open;
  ViewHostOptions options_;
  std::unique_ptr<Open> view_;  // guarded by the scheduler's view lock
};

// Sets the StartViewHost, StopViewHost and stop delegates to one shared keeper.
void InstallViewHost(Delegates& delegates, ViewHostOptions options = {});

}  // namespace kv::scheduler
