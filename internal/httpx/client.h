#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "internal/base/error.h"
#include "internal/httpx/headers.h"

// An HTTP/1.1 client for loopback peers: one connection per request, bodies read as
// a stream (fixed-length or chunked) with the trailers of a chunked body.
namespace kv::httpx {

// The call's stop was requested or its deadline passed.
inline constexpr Sentinel ErrClientCanceled{"context canceled"};
inline constexpr Sentinel ErrClientDeadline{"context deadline exceeded"};

struct ClientRequest {
  std::string method = "GET";
  // An absolute "http://host:port/path?query" URL.
  std::string url;
  // Sent as given; Host, Content-Length and Connection are set by the client unless
  // given here (a Host given here replaces the URL's).
  Headers headers;
  std::string body;
};

struct CallOptions {
  // Ends the call (connecting, sending and every later body read).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Requesting a stop fails the call and every later body read with
  // ErrClientCanceled.
  std::stop_token stop;

  static CallOptions Timeout(std::chrono::nanoseconds timeout) {
    CallOptions o;
    o.deadline = std::chrono::steady_clock::now() + timeout;
    return o;
  }
};

// A reply whose status and headers have been read; the body is read from it.
// Move-only; destroying it closes the connection.
class ClientResponse {
 public:
  ~ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;

  int status() const;
  const Headers& headers() const;
  // Reads up to `out.size()` body bytes; 0 at the end of the body. A connection that
  // ends before the body does fails.
  Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Reads the rest of the body; more than `limit` bytes fail.
  Result<std::string> ReadAll(std::uint64_t limit = 64 << 20);
  // The trailers of a chunked body, filled once the body has been read to its end.
  const Headers& trailers() const;

  struct Impl;
  explicit ClientResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the URL's host, sends `request` and reads the reply's status and
// headers. Fails with the URL's, the connection's or the parser's error, or with
// ErrClientCanceled / ErrClientDeadline.
Result<ClientResponse> Send(const ClientRequest& request, const CallOptions& options = {});

}  // namespace kv::httpx
