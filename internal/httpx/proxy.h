#pragma once

#include <string>

#include "internal/httpx/client.h"
#include "internal/httpx/server.h"

namespace kv::httpx {

// Where Forward sends requests.
struct ForwardTarget {
  // "127.0.0.1:port" of the other server.
  std::string host;
  // Put in front of the request path, joined with exactly one "/"; "/" or empty for
  // none.
  std::string base_path = "/";
};

// Forwards `request` to `target` with the same method, path, query, headers and
// body, and relays the reply as it arrives: status, headers, the body (streamed) and
// the trailers of a chunked body. Hop-by-hop headers are dropped both ways. Host
// becomes the target's host; an Origin header, when present, becomes "http://" and
// the target's host. When the target cannot be reached the reply is 502 with an
// empty body. Returns the first failure (connecting, or relaying after the reply
// began).
Result<> Forward(const Request& request, ResponseWriter& w, const ForwardTarget& target,
                 const CallOptions& options = {});

}  // namespace kv::httpx
