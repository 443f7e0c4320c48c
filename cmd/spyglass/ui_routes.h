#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/spyglass/dialogs.h"
#include "cmd/spyglass/http_client.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/httpx/gate.h"
#include "internal/httpx/server.h"

// The UI host's own routes: the page with the per-run UI token written into it and
// the three native endpoints that show Windows dialogs on the page's behalf.
namespace kv::spyglass {

inline constexpr char kUITokenHeader[] = "X-Kelvora-UI-Token";
inline constexpr char kSessionTokenHeader[] = "X-Spyglass-Token";

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
Result<std::string> NewUIToken(RandomSource& random);

// `page` with a meta element "kelvora-ui-token" holding `token` in front of the
// first "</head>"; unchanged when there is none.
std::string InjectUIToken(std::string_view page, std::string_view token);

class UIRoutes {
 public:
  // `api_base` is the browse-and-restore host's address; `session_token` the token
  // the service gave for it, sent when the page has none; `close` the closing action
  // of /native/close (run on a task of its own); `client` reaches the browse host.
  UIRoutes(std::string ui_token, std::string api_base, std::string session_token,
           NativeDialogs& dialogs, std::function<void()> close, std::shared_ptr<HttpClient> client);

  // The reply to a request for a path under /native/.
  httpx::Reply Native(const httpx::Request& request);

  // The reply to a request that no other route takes: the page server's reply, with
  // the UI token written into the page for the path "/" exactly.
  httpx::Reply Page(const httpx::Request& request) const;

  // Readies a request for forwarding to the browse-and-restore host: a request to
  // one of the routes that the page calls before it holds a session token
  // (/api/bootstrap, /api/connect, /healthz) and that carries none gets the current
  // one: the service's at first, then the one of the last successful attach (each
  // attach replaces it), so that a reloaded page finds its way back. Every other
  // request must bring its own, so a caller without one is refused by the
  // browse-and-restore host.
  void PrepareForward(httpx::Request& request) const;

  // Whether PrepareForward gives a request to `path` without a token the current one.
  static bool TokenFreeRoute(std::string_view path);

  // POST /api/connect, relayed to the browse-and-restore host as it is (with the
  // current token when it carries none); the token of a successful attach becomes
  // the current one. Transport failures answer 502 with an empty body.
  httpx::Reply Attach(const httpx::Request& request);

  const std::string& ui_token() const { return ui_token_; }

 private:
  httpx::Reply Pick(const httpx::Request& request);
  httpx::Reply Connect(const httpx::Request& request);
  httpx::Reply CloseWindow(const httpx::Request& request);
  std::string CurrentToken() const;
  // Takes the token of a successful attach reply as the current one.
  void Remember(int status, std::string_view body);

  using NativeRoute = httpx::Reply (UIRoutes::*)(const httpx::Request&);

  std::string ui_token_;
  // The checks of the native endpoints: POST and the UI token.
  httpx::Gate native_gate_;
  httpx::RouteTable<NativeRoute> native_routes_;
  std::string api_base_;
  mutable std::mutex mu_;
  std::string session_token_;  // Guarded by mu_.
  NativeDialogs& dialogs_;
  std::function<void()> close_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace kv::spyglass
