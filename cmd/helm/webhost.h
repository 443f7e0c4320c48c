#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/helm/app.h"
#include "internal/base/error.h"

// helm's web host: the page and its API on 127.0.0.1 under a random path prefix,
// every API call behind the request gate.
namespace kv::helm {

// The largest request body that the API reads.
inline constexpr std::size_t kMaxBody = 1048576;

// The security headers of every page file and API reply.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'";

class webHost {
 public:
  virtual ~webHost() = default;
  // The page's address: "http://127.0.0.1:PORT/TOKEN/".
  virtual const std::string& URL() const = 0;
  // Stops serving at once: open connections are dropped, not drained. Returns when
  // no request handler runs any more. Closing again does nothing.
  virtual void Close() = 0;
};

// Listens on 127.0.0.1 with a port the system picks, draws the prefix's token and
// starts serving `app`'s page and API. `close_window` runs on a task of its own
// after the route "close" has answered. `app` must outlive the host. Fails with
// the listen error or the random source's error.
Result<std::unique_ptr<webHost>> startWebHost(helmApplication& app,
                                              std::function<void()> close_window);

}  // namespace kv::helm
