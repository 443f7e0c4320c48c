/*
 * Builds the host that serves one repository over HTTP, guards its routes and shuts it down. New
 * fills a HostState with defaults, paths, machine ID, root and token; Handler returns a function
 * that looks up the route, passes the request through the gate and then calls the route's handler
 * with that state. The Server and its handlers share the state, and host.mu guards the token and
 * the access mode in it. Close does its work once, whether called directly or by the destructor,
 * and leaves an empty token, which TokenMatches refuses.
 */
#include "internal/spyglass/api/server.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/unicode.h"
#include "internal/identity/identity.h"
#include "internal/ipc/client.h"
#include "internal/platform/core/native_path.h"
#include "internal/spyglass/api/attach.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/host_state.h"
#include "internal/spyglass/api/routes.h"
#include "internal/spyglass/api/state_file.h"

namespace kv::spyglass::api {

namespace {

Result<ipc::Response> CallServicePipe(const ipc::Request& request,
                                      std::chrono::milliseconds timeout) {
  return ipc::Call({}, request, ipc::CallOptions::Timeout(timeout));
}

Result<transport::SMBConnection> ConnectShare(const std::string& path, const std::string& domain,
                                              const std::string& user,
                                              const std::string& password) {
  return transport::ConnectSMB(path, domain, user, password);
}

// The shared lock lets requests check the token side by side while an attach or Close can still
// replace it. The empty check matters after Close: an empty header value would otherwise pass the
// length test, 0 against 0.
bool TokenMatches(const HostState& host, std::string_view presented) {
  std::shared_lock lock(host.mu);
  if (host.token.empty() || presented.size() != host.token.size()) return false;
  return ConstantTimeEqual(AsBytes(presented), AsBytes(host.token));
}

// The gate in front of the routes, in order: Host, Origin, method, content type,
// session token (the last two for /api/ paths only); then the router.
httpx::Gate HostGate(std::shared_ptr<HostState> host, const std::string& address) {
  httpx::GateOptions o;
  o.checks = {httpx::Check::kHost, httpx::Check::kOrigin, httpx::Check::kMethod,
              httpx::Check::kContentType, httpx::Check::kToken};
  o.address = address;
  o.match = httpx::AddressMatch::kIgnoreCase;
  o.scope = "/api/";
  // Every /api/ route needs the session token: it travels only to the client that
  // opened the host and to the client that attached a repository.
  o.token = [host](const httpx::Request& req) {
    return TokenMatches(*host, req.headers.Value("X-Spyglass-Token"));
  };
  o.reply = [](const httpx::Refusal& r) { return errReply(r.status, r.text); };
  return httpx::Gate(std::move(o));
}

}  // namespace

Server::Server(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::New(const std::string& path, HostOptions options) {
  auto state = std::make_shared<HostState>();
  if (!options.call_service) options.call_service = &CallServicePipe;
  if (!options.connect_smb) options.connect_smb = &ConnectShare;
  if (!options.native_path) {
    options.native_path = [](std::string_view p) { return platform::NativePath(p); };
  }
  // The paths must be set before loadRepository and identity::Ensure read them below, and the
  // options move into the state only after the paths and images have been taken from them.
  state->paths = options.paths ? *options.paths : appdata::Resolve();
  state->images = options.images ? options.images : DefaultImageBrowser();
  state->options = std::move(options);

  std::string root(TrimSpace(path));
  if (root.empty()) root = loadRepository(state->paths);
  if (auto id = identity::Ensure(state->paths.MachineID)) state->machine = *id;

  auto token = newSessionToken();
  if (!token) {
    return Error("セッショントークンを生成できません: " + token.error().message(), token.error());
  }
  state->root = root;
  // A root without a native folder is no error here: state->root keeps the text, and reader.Root
  // is simply not set.
  if (auto native = state->options.native_path(root); native && !root.empty()) {
    state->reader.Root = *native;
  }
  state->token = std::move(*token);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

httpx::Handler Server::Handler(const std::string& address) const {
  // The lambda holds its own share of the state, so the state outlives the Server for as long as a
  // handler exists.
  return [host = state_, gate = HostGate(state_, address)](const httpx::Request& req,
                                                           httpx::ResponseWriter& w) {
    const Route* route = Routes().Find(req.path);
    // An unknown path passes through the gate as well, with an empty method, so the not-found
    // reply goes only to requests that the gate admits.
    if (!gate.Admit(req, route ? std::string_view(route->method) : std::string_view(), w)) return;
    if (route == nullptr || route->handler == nullptr) {
      (void)httpx::NotFound(w);
      return;
    }
    route->handler(*host, req, w);
  };
}

exploreraccess::Mode Server::AccessMode() const {
  std::shared_lock lock(state_->mu);
  return state_->access.Mode;
}

std::string Server::SessionToken() const {
  std::shared_lock lock(state_->mu);
  return state_->token;
}

Result<> Server::AttachRepository(const std::string& path) {
  return api::AttachRepository(*state_, path);
}

void Server::Close() {
  HostState& host = *state_;
  {
    // Testing and setting the flag under one lock lets a single caller do the teardown; a second
    // caller returns at once, perhaps before the first has finished.
    std::lock_guard lock(host.mu);
    if (host.closed) return;
    host.closed = true;
  }
  host.restore_stop.request_stop();
  invalidateBrowseCaches(host);
  std::function<void()> end_smb;
  {
    std::lock_guard lock(host.mu);
    // The callback is taken out under the lock but run after its release, so a slow disconnect
    // does not hold up users of host.mu. The explicit null is needed because a moved-from
    // std::function has an unspecified value.
    end_smb = std::move(host.smb_disconnect);
    host.smb_disconnect = nullptr;
  }
  if (end_smb) end_smb();
  std::lock_guard lock(host.mu);
  host.WipeReaderKeysLocked();
  host.unlocked_machine.clear();
  host.SetTokenLocked("");
}

void invalidateBrowseCaches(HostState& host) {
  {
    std::lock_guard lock(host.catalog_mu);
    host.catalog.reset();
  }
  if (host.images) host.images->CloseCached();
  host.kept_image.Drop();
}

// Without privilege the trimmed texts must be equal, case included: "D:\Backup" does not match
// "d:\backup". A blank destination is refused first, since a blank path would otherwise match it.
bool mayAttachPath(const HostState& host, const std::string& path) {
  if (host.options.privileged) return true;
  if (!host.options.destination) return false;
  const std::string destination(TrimSpace(host.options.destination()));
  return !destination.empty() && TrimSpace(path) == destination;
}

}  // namespace kv::spyglass::api
