#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/spyglass/transfer/stream.h"

// The HTTP messages that the UI host's own handlers see and produce, kept apart
// from the HTTP library so that the interceptor and the local restore jobs can be
// exercised without a server.
namespace kv::spyglass {

// Header fields in order; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many values `name` has.
  std::size_t Count(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One request as a handler sees it: the whole body is read before the handler runs.
struct HttpRequest {
  std::string method;
  std::string path;   // the path of the target, without the query
  std::string query;  // the raw query, without "?"
  HttpHeaders headers;
  std::string body;
  // Ends when the client goes away or the server shuts down.
  std::stop_token cancel;
};

// One reply composed in memory.
struct HttpReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// A reply of the browse-and-restore host whose body is read as it arrives.
struct ClientReply {
  int status = 0;
  HttpHeaders headers;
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
                                   std::string_view url, const HttpHeaders& headers,
                                   std::string body,
                                   std::optional<std::chrono::milliseconds> timeout) = 0;
};

// Reads up to `limit` bytes of `source`; more is not read.
Result<std::string> ReadUpTo(transfer::ByteSource& source, std::size_t limit);

// A plain-text reply of the UI host: `status`, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", and `message` with a line end.
HttpReply TextReply(int status, std::string_view message);

// A JSON reply: Content-Type "application/json; charset=utf-8", `status`, and
// `json` followed by a line end.
HttpReply JsonReply(int status, std::string json);

// The first value of the query parameter `name` of the raw query `query`, with
// "+" read as a blank and percent escapes decoded; empty when absent or when an
// escape is malformed.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace kv::spyglass
