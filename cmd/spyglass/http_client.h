#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpx/headers.h"
#include "internal/spyglass/transfer/stream.h"

// The client through which the UI host reaches the browse-and-restore host, kept
// behind an interface so that the native endpoints and the local restore jobs can
// be exercised without a server.
namespace kv::spyglass {

// A reply of the browse-and-restore host whose body is read as it arrives.
struct ClientReply {
  int status = 0;
  httpx::Headers headers;
  // The body; reads fail once the call's cancellation was signalled.
  std::unique_ptr<transfer::ByteSource> body;
  // The value of a trailer field, once the body was read to its end; empty
  // before that or when the reply carries none.
  std::function<std::string(std::string_view name)> trailer;
};

// An HTTP client for the browse-and-restore host on the loopback interface.
// Thread-safe.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request to the absolute "http://" URL `url` and returns once the
  // reply's header has arrived. `timeout`, when given, bounds the whole call,
  // body included; `cancel` ends it at any time. Fails with the transport's error.
  virtual Result<ClientReply> Send(std::stop_token cancel, std::string_view method,
                                   std::string_view url, const httpx::Headers& headers,
                                   std::string body,
                                   std::optional<std::chrono::milliseconds> timeout) = 0;
};

// An HTTP client over the shared HTTP package.
std::shared_ptr<HttpClient> NewHttpClient();

// Reads up to `limit` bytes of `source`; more is not read.
Result<std::string> ReadUpTo(transfer::ByteSource& source, std::size_t limit);

}  // namespace kv::spyglass
