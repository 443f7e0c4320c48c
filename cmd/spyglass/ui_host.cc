/*
 * Runs a loopback HTTP server that sorts requests by path and either answers them itself or relays
 * them to the browse host. startUIHost validates the base address, builds the routes and the
 * restorer, opens the listener and only then starts the server. API requests are offered to the
 * restorer first, then to the attach route, and are otherwise forwarded. The time limit is applied
 * inside the handler, as a check after native work and as a deadline on forwarded calls. Close
 * cancels restore jobs before it stops the server, and the destructor calls it again harmlessly.
 */
#include "cmd/spyglass/ui_host.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "cmd/spyglass/local_restore.h"
#include "cmd/spyglass/stderr_line.h"
#include "cmd/spyglass/ui_routes.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/httpx/client.h"
#include "internal/httpx/gate.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/server.h"

namespace kv::spyglass {
namespace {

using namespace std::chrono_literals;

// Routes whose work runs inside the request and may take longer than any write
// limit: the page must not report a failure for work that goes on.
bool UnboundedRoute(std::string_view path) {
  // The match is exact, so a neighbour such as /api/admin/preflight keeps the limit.
  return path == "/api/admin/execute" || path == "/api/admin/delete/execute";
}

}  // namespace

// The handler holds its own shared references to `restores` and `routes`, so they stay alive for
// as long as it does.
struct uiHostServer::Impl {
  std::shared_ptr<localRestorer> restores;
  std::shared_ptr<UIRoutes> routes;
  std::unique_ptr<httpx::Server> server;
  std::string url;
  bool closed = false;
};

uiHostServer::uiHostServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

uiHostServer::~uiHostServer() { Close(); }

std::string uiHostServer::URL() const { return impl_->url; }

const std::string& uiHostServer::UIToken() const { return impl_->routes->ui_token(); }

void uiHostServer::Close() {
  // The flag is a plain bool, so calls to Close must not overlap.
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->restores->Close();
  (void)impl_->server->Shutdown(2s);
  impl_->server->Close();
}

Result<std::unique_ptr<uiHostServer>> startUIHost(std::string_view api_base,
                                                  std::string session_token,
                                                  std::function<void()> close, UIHostEnv env) {
  const std::string trimmed(TrimSpace(api_base));
  auto parsed = httpx::ParseURL(trimmed);
  if (!parsed || parsed->host.empty()) return Error("invalid API base URL: " + Quote(trimmed));
  httpx::ForwardTarget target;
  target.host = parsed->host;
  // Cuts off a query: "/base?x=1" becomes "/base". Without a '?', find gives npos and substr keeps
  // the whole target.
  target.base_path = parsed->target.substr(0, parsed->target.find('?'));

  RandomSource& random = env.random ? *env.random : SecureRandom();
  KV_ASSIGN_OR_RETURN(std::string ui_token, NewUIToken(random));
  NativeDialogs& dialogs = env.dialogs ? *env.dialogs : DefaultNativeDialogs();
  auto client = NewHttpClient();
  auto routes = std::make_shared<UIRoutes>(ui_token, trimmed, session_token, dialogs,
                                           std::move(close), client);

  RestorerEnv renv;
  renv.client = client;
  renv.session_client = NewHttpClient();
  renv.machine = env.machine;
  auto restores = std::make_shared<localRestorer>(api_base, renv);

  auto listener = httpx::Listener::Listen("127.0.0.1:0");
  if (!listener) {
    // The restorer already exists at this point, so a failed listen has to close it before
    // returning.
    restores->Close();
    return listener.error();
  }
  // Port 0 lets the system choose, so the address is known only after Listen. It is set before the
  // server starts, so no request is handled without it.
  restores->SetHost(listener->address());

  auto impl = std::make_unique<uiHostServer::Impl>();
  impl->restores = restores;
  impl->routes = routes;
  impl->url = "http://" + listener->address() + "/";

  httpx::ServerOptions options;
  options.read_header_timeout = 5s;
  options.read_timeout = 15s;
  // The write limit is kept per request below, so that collection and deletion,
  // which run inside their request, can take what they need.
  options.write_timeout = 0ms;
  options.idle_timeout = 30s;
  options.max_body_bytes = kMaxRestoreRequest;
  options.body_limit = httpx::BodyLimit::kTruncate;
  const auto write_timeout = env.write_timeout;

  // What the page reaches here: the native endpoints, the /api/ routes (the
  // interceptor's local ones, the attach, the rest forwarded), the health check
  // (forwarded) and, for every other path, the page.
  enum class Area { kNative, kApi, kHealth };
  const httpx::RouteTable<Area> areas = {
      {"", "/native/", Area::kNative, true},
      {"", "/api/", Area::kApi, true},
      {"", "/healthz", Area::kHealth},
  };

  auto handler = [restores, routes, target, write_timeout, areas](const httpx::Request& req,
                                                                  httpx::ResponseWriter& w) {
    const auto begun = std::chrono::steady_clock::now();
    const bool unbounded = UnboundedRoute(req.path);
    const auto within_limit = [&] {
      return unbounded || std::chrono::steady_clock::now() - begun <= write_timeout;
    };
    // PrepareForward sees a reduced request with just the path and the caller's session token, and
    // may put a token in. A token is copied to the outgoing request only when it is not empty, so
    // a caller without one is forwarded without one unless the routes supply it.
    auto forward = [&] {
      httpx::Request copy = req;
      httpx::Request mine;
      mine.path = req.path;
      mine.headers.Set(kSessionTokenHeader, req.headers.Value(kSessionTokenHeader));
      routes->PrepareForward(mine);
      if (std::string token = mine.headers.Value(kSessionTokenHeader); !token.empty()) {
        copy.headers.Set(kSessionTokenHeader, token);
      }
      httpx::CallOptions call;
      call.stop = req.stop;
      // Counted from the start of the handler, so earlier work uses up the allowance: with the
      // default 120 s, 1 s spent in the restorer leaves 119 s.
      if (!unbounded) call.deadline = begun + write_timeout;
      (void)httpx::Forward(copy, w, target, call);
    };
    const auto* area = areas.Find(req.path);
    if (area == nullptr) {
      (void)httpx::WriteReply(w, routes->Page(req));
      return;
    }
    switch (area->handler) {
      case Area::kNative: {
        httpx::Reply reply = routes->Native(req);
        // Tested only after Native returns: a dialog left open too long still runs to its end, and
        // its answer is then dropped.
        if (!within_limit()) {
          w.Abort();  // the page's request has failed by now
          return;
        }
        (void)httpx::WriteReply(w, reply);
        return;
      }
      case Area::kApi: {
        // An empty result means the route is not the restorer's own, and the request moves on.
        if (auto local = restores->Handle(req)) {
          (void)httpx::WriteReply(w, *local);
          return;
        }
        if (req.path == "/api/connect") {
          // Relayed through the routes, which keep the token of the new attach.
          httpx::Request mine = req;
          mine.headers.Remove("Origin");
          (void)httpx::WriteReply(w, routes->Attach(mine));
          return;
        }
        forward();
        return;
      }
      case Area::kHealth:
        forward();
        return;
    }
  };

  impl->server = std::make_unique<httpx::Server>(options, handler);
  // The listener is moved away here, so its address has to be read before this call.
  impl->server->Start(std::move(*listener), [](const Error& err) {
    WriteStderrLine("Spyglass UI host: " + err.message());
  });
  return std::make_unique<uiHostServer>(std::move(impl));
}

}  // namespace kv::spyglass
