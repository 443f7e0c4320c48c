#include "internal/scheduler/view_host.h"

#include <mutex>

#include "internal/base/unicode.h"
#include "internal/scheduler/scheduler.h"

namespace kv::scheduler {

struct ViewHostKeeper::Open {
  std::unique_ptr<spyglass::api::Server> api;
  std::unique_ptr<httpx::Server> server;
  std::string url;
  std::string path;
  exploreraccess::Mode mode = exploreraccess::ModeUser;
  // Opened by a privileged client: only a privileged client may end it.
  bool privileged = false;
};

httpx::ServerOptions ViewHostServerOptions() {
  httpx::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(15);
  o.write_timeout = std::chrono::milliseconds(0);
  o.idle_timeout = std::chrono::seconds(30);
  // The routes decode at most 1 MiB of a body; a longer body reaches them cut to
  // that length (and fails to decode) and is never read to its end.
  o.max_body_bytes = 1 << 20;
  o.body_limit = httpx::BodyLimit::kTruncate;
  return o;
}

ViewHostKeeper::ViewHostKeeper(ViewHostOptions options) : options_(std::move(options)) {}

ViewHostKeeper::~ViewHostKeeper() { StopLocked(); }

void ViewHostKeeper::StopLocked() {
  if (!view_) return;
  std::unique_ptr<Open> open = std::move(view_);
  (void)open->server->Shutdown(std::chrono::seconds(2));
  open->server->Close();
  open->api->Close();
  // The server waits for its handlers before the host they use goes.
  open->server.reset();
  open->api.reset();
}

ipc::Response ViewHostKeeper::Start(Scheduler& scheduler, const ipc::Context& ctx,
                                    const ipc::Request& request) {
  std::lock_guard lock(scheduler.view_mutex());
  const bool privileged = ipc::CanManageCommands(ctx);
  // The one refusal that leaves the open host serving: it is not this client's to
  // end. Every other way out below leaves no host.
  if (!privileged && view_ && view_->privileged) return ErrorReply(kViewHostReplaceNeedsAdmin);
  StopLocked();
  const std::string destination(TrimSpace(scheduler.Get().Connection.Path));
  std::string path(TrimSpace(request.RepositoryPath));
  if (!privileged && !path.empty() && path != destination) {
    return ErrorReply(spyglass::api::kOtherRepositoryNeedsAdmin);
  }
  if (path.empty()) path = destination;

  spyglass::api::HostOptions host_options;
  host_options.privileged = privileged;
  host_options.paths = scheduler.paths();
  host_options.destination = [&scheduler] { return scheduler.Get().Connection.Path; };
  if (options_.adjust) options_.adjust(host_options);
  auto api = spyglass::api::Server::New(path, std::move(host_options));
  if (!api) return ErrorReply(api.error().message());

  auto listener = httpx::Listener::Listen(options_.listen_address);
  if (!listener) {
    (*api)->Close();
    return ErrorReply(listener.error().message());
  }
  const std::string address = listener->address();
  auto open = std::make_unique<Open>();
  open->mode = (*api)->AccessMode();
  open->url = "http://" + address + "/";
  open->path = path;
  open->privileged = privileged;
  httpx::ServerOptions server_options = ViewHostServerOptions();
  // Only the account that opened the host, and root, reach its port.
  server_options.allowed_uids = {ctx.uid.value_or(0), 0};
  open->server = std::make_unique<httpx::Server>(server_options, (*api)->Handler(address));
  open->api = std::move(*api);
  const logx::Logger log = scheduler.log();
  open->server->Start(std::move(*listener), [log](const Error& err) {
    log.Error("Spyglass host stopped", "error", err.message());
  });

  ipc::ViewHostInfo info;
  info.URL = open->url;
  info.Token = open->api->SessionToken();
  info.Mode = open->mode;
  info.Path = open->path;
  view_ = std::move(open);

  ipc::Response reply;
  reply.IPCVersion = ipc::kIPCVersion;
  reply.Type = kViewHostType;
  reply.OK = true;
  reply.ViewHost = std::move(info);
  return reply;
}

ipc::Response ViewHostKeeper::Stop(Scheduler& scheduler, const ipc::Context& ctx) {
  {
    std::lock_guard lock(scheduler.view_mutex());
    if (!ipc::CanManageCommands(ctx) && view_ && view_->privileged) {
      return ErrorReply(kViewHostStopNeedsAdmin);
    }
    StopLocked();
  }
  ipc::Response reply;
  reply.IPCVersion = ipc::kIPCVersion;
  reply.Type = kViewHostStoppedType;
  reply.OK = true;
  reply.Message = kViewHostStoppedMessage;
  return reply;
}

void InstallViewHost(Delegates& delegates, ViewHostOptions options) {
  auto keeper = std::make_shared<ViewHostKeeper>(std::move(options));
  delegates.start_view_host = [keeper](Scheduler& s, const ipc::Context& ctx,
                                       const ipc::Request& request) {
    return keeper->Start(s, ctx, request);
  };
  delegates.stop_view_host = [keeper](Scheduler& s, const ipc::Context& ctx, const ipc::Request&) {
    return keeper->Stop(s, ctx);
  };
  delegates.stop_view_host_locked = [keeper](Scheduler&) { keeper->StopLocked(); };
}

}  // namespace kv::scheduler
