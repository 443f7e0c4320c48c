#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/httpx/headers.h"
#include "internal/platform/proc/socket_owner.h"

// A small HTTP/1.1 server for the programs' loopback hosts: one listener, served
// only to the accounts it admits (the owner of each connection's client socket is
// looked up at accept, before a byte is read), a cap on open connections, exact
// header, read, write and idle deadlines, request bodies capped before they are
// read, replies with a whole body or a streamed chunked body with trailers, and a
// graceful stop bounded in time. Connections are read and written on a small pool
// of I/O threads; each request's handler runs on a worker thread of its own, so a
// handler that blocks holds up only its own connection. Nothing of Boost's throws
// through: failures are values, and serving goes on after a failed handler.
namespace kv::httpx {

// Serving ended because Shutdown or Close was called.
inline constexpr Sentinel ErrServerClosed{"http: Server closed"};
// A graceful stop did not see every request end within its limit.
inline constexpr Sentinel ErrShutdownTimeout{"http: shutdown deadline exceeded"};
// A write to a reply failed because the connection is gone, its write deadline
// passed or the server was stopped.
inline constexpr Sentinel ErrConnectionClosed{"http: connection closed"};

// A TCP listener. Move-only; closing it (or destroying it) releases the port.
class Listener {
 public:
  // Listens on `address`, "IPv4:port" ("127.0.0.1:0" lets the system pick the port).
  static Result<Listener> Listen(std::string_view address);

  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // "127.0.0.1:port" as bound.
  const std::string& address() const;
  std::uint16_t port() const;
  void Close();

  struct Impl;

 private:
  friend class Server;
  std::unique_ptr<Impl> impl_;
};

// One request as received. The body is read whole before the handler runs.
struct Request {
  std::string method;  // "GET", as sent
  std::string target;  // the request target as sent: "/api/x?a=1"
  std::string path;    // the target's path with percent escapes decoded
  std::string query;   // the raw text after "?", without it
  Headers headers;
  std::string body;
  // True when the request carried a body (a Content-Length above 0 or chunks).
  bool has_body = false;
  // True when the body was longer than the server's cap and `body` holds only its
  // first cap bytes (BodyLimit::kTruncate); the connection closes after the reply.
  bool body_truncated = false;
  std::string remote_address;  // "127.0.0.1:port" of the peer
  // Signalled when the server stops for good (the end of a graceful stop, Close,
  // or destruction), so that long replies can end.
  std::stop_token stop;

  // True when the body is longer than `limit` bytes, or was cut off at the
  // server's cap (so that it is longer than any limit up to that cap).
  bool BodyTooLarge(std::uint64_t limit) const { return body_truncated || body.size() > limit; }
};

// A whole reply composed in memory, for handlers that are exercised without a
// server; WriteReply sends it.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

// Where a handler writes its reply. Either Reply once, or Begin, any number of
// Write and Flush, then Finish. A handler that returns without replying gets a
// 500 reply; one that began a reply without finishing it has it finished (a
// fixed-length reply that is short is cut off by closing the connection).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sends a whole reply with a Content-Length.
  virtual Result<> Reply(int status, const Headers& headers, std::string_view body) = 0;
  // Sends the status and headers of a streamed reply: with `content_length` the body
  // is sent as exactly that many bytes, without it in chunks, which lets Finish send
  // trailers (name them beforehand in a "Trailer" header).
  virtual Result<> Begin(int status, const Headers& headers,
                         std::optional<std::uint64_t> content_length = std::nullopt) = 0;
  // Sends part of the body (one chunk of a chunked reply). Fails with
  // ErrConnectionClosed once the peer, the deadline or the server ended the reply.
  virtual Result<> Write(ByteView data) = 0;
  // Writes and Flush both push data to the peer at once; Flush is kept for callers
  // that think in buffered writers and does nothing more.
  virtual Result<> Flush() = 0;
  // Ends a streamed reply; for a chunked one sends the last chunk and `trailers`.
  virtual Result<> Finish(const Headers& trailers = {}) = 0;
  // Ends a streamed reply without completing it: the connection closes, so the
  // peer sees a body cut off (no last chunk, or fewer bytes than declared).
  virtual void Abort() = 0;
  // True once Reply or Begin has sent the status line.
  virtual bool started() const = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// What happens to a request body longer than ServerOptions::max_body_bytes.
enum class BodyLimit {
  // Answer 413 without calling the handler; a declared Content-Length over the cap is
  // refused before any of the body is read.
  kReject,
  // Call the handler with the first max_body_bytes of the body and body_truncated
  // set; the rest is never read and the connection closes after the reply.
  kTruncate,
};

struct ServerOptions {
  // From the start of a request (its first byte, or the connection's accept for the
  // first request) until its header has been read. Zero: no limit.
  std::chrono::milliseconds read_header_timeout{0};
  // From the start of a request until its body has been read. Zero: no limit.
  std::chrono::milliseconds read_timeout{0};
  // From the end of the request header until the reply has been written. Zero: no
  // limit.
  std::chrono::milliseconds write_timeout{0};
  // How long a kept-alive connection may wait for its next request. Zero: the read
  // timeout applies, or no limit.
  std::chrono::milliseconds idle_timeout{0};
  // The largest request header (request line and fields); a longer one gets 431.
  std::size_t max_header_bytes = 64 * 1024;
  // The largest request body the server reads.
  std::uint64_t max_body_bytes = 1 << 20;
  BodyLimit body_limit = BodyLimit::kReject;
  // The accounts (uids) whose connections are served. A connection from any other
  // account, or whose client socket has no owner that can be found, is closed at
  // accept without a byte read or written. Empty: this process's effective uid.
  std::vector<std::uint32_t> allowed_uids;
  // Where the owners are looked up; null: platform::SystemSocketOwners().
  platform::SocketOwners* socket_owners = nullptr;
  // The most connections open at once; a further one is closed at accept. Each
  // open connection has at most one request in its handler, so handlers never wait
  // for a worker thread.
  std::size_t max_connections = 256;
};

// An HTTP server. Start it once; stop it with Shutdown and/or Close. The destructor
// closes it and waits for every handler to return, so objects that handlers use
// must outlive the server. Thread-safe.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves `listener`. Accepting goes on through transient failures (out of
  // descriptors, buffers or memory: it waits and tries again). When serving ends
  // with an error other than ErrServerClosed (the listener failed, or the serving
  // threads cannot be started), `on_error` (optional) is called once with it, on
  // a thread of the server.
  void Start(Listener listener, std::function<void(const Error&)> on_error = {});

  // Stops accepting, closes idle connections and waits until every request in
  // progress has ended, or `limit` has passed (ErrShutdownTimeout). Connections still
  // busy afterwards keep running until Close or destruction.
  Result<> Shutdown(std::chrono::milliseconds limit);

  // Stops at once: closes the listener and every connection and signals the
  // requests' stop tokens. Does not wait for handlers (the destructor does).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Writes a plain-text reply: `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and `message` followed by a line end.
Result<> TextError(ResponseWriter& w, int status, std::string_view message);

// The standard not-found reply: 404 "404 page not found".
Result<> NotFound(ResponseWriter& w);

// The reply TextError writes.
Reply TextReply(int status, std::string_view message);
// `status`, Content-Type "application/json; charset=utf-8", and `json` followed by
// a line end.
Reply JsonReply(int status, std::string_view json);
// Sends `reply` whole. Its Content-Length, Transfer-Encoding and Connection fields
// are left out: the server writes its own.
Result<> WriteReply(ResponseWriter& w, const Reply& reply);

}  // namespace kv::httpx
