#include "internal/httpx/server.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/httpx/asio_run.h"

namespace kv::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using internal::FromBeast;
using internal::RunOp;

struct Listener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;
  std::uint16_t port = 0;
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

const std::string& Listener::address() const {
  static const std::string kEmpty;
  return impl_ ? impl_->address : kEmpty;
}

std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

void Listener::Close() {
  if (!impl_) return;
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

Result<Listener> Listener::Listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error(fmt::format("listen tcp {}: invalid port", address));
  }
  beast::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (ec) return FromBeast(ec, fmt::format("listen tcp {}", address));
  Listener l;
  l.impl_ = std::make_unique<Impl>();
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = l.impl_->acceptor;
  std::string ctx = fmt::format("listen tcp {}", address);
  acc.open(ep.protocol(), ec);
  if (ec) return FromBeast(ec, ctx);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return FromBeast(ec, ctx);
  acc.bind(ep, ec);
  if (ec) return FromBeast(ec, ctx);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FromBeast(ec, ctx);
  auto local = acc.local_endpoint(ec);
  if (ec) return FromBeast(ec, ctx);
  l.impl_->port = local.port();
  l.impl_->address = fmt::format("{}:{}", local.address().to_string(), local.port());
  return l;
}

namespace {

struct Conn {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // Guarded by Server::State::mu.
  bool idle = false;
};

// Posts a close of `conn`'s socket to the task that runs it.
void PostClose(Conn* conn) {
  asio::post(conn->io, [conn] {
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
  });
}

std::string CleanField(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void Deadline(beast::tcp_stream& stream, std::optional<SteadyClock::time_point> at) {
  if (at) {
    stream.expires_at(*at);
  } else {
    stream.expires_never();
  }
}

std::optional<SteadyClock::time_point> After(SteadyClock::time_point from,
                                             std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return from + d;
}

std::optional<SteadyClock::time_point> Earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The reply side of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, std::optional<SteadyClock::time_point> deadline, bool head,
             bool http11, bool keep_alive)
      : conn_(conn), deadline_(deadline), head_(head), http11_(http11), keep_alive_(keep_alive) {}

  Result<> Reply(int status, const Headers& headers, std::string_view body) override {
    if (started_) return Error("http: reply already started");
    bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string head = StatusLine(status, headers);
    if (!no_body) head += fmt::format("Content-Length: {}\r\n", body.size());
    head += ConnectionLine();
    head += "\r\n";
    started_ = true;
    finished_ = true;
    if (head_ || no_body) return Send(head, {});
    return Send(head, body);
  }

  Result<> Begin(int status, const Headers& headers,
                 std::optional<std::uint64_t> content_length) override {
    if (started_) return Error("http: reply already started");
    std::string head = StatusLine(status, headers);
    if (content_length) {
      head += fmt::format("Content-Length: {}\r\n", *content_length);
      remaining_ = *content_length;
    } else if (http11_) {
      head += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    } else {
      // An HTTP/1.0 peer reads the body until the connection ends.
      keep_alive_ = false;
    }
    head += ConnectionLine();
    head += "\r\n";
    started_ = true;
    if (head_) {
      remaining_ = 0;
      chunked_ = false;
    }
    return Send(head, {});
  }

  Result<> Write(ByteView data) override {
    if (!started_ || finished_) return Error("http: write outside a streamed reply");
    if (data.empty() || head_) return {};
    std::string_view bytes = AsString(data);
    if (chunked_) {
      return Send(fmt::format("{:x}\r\n", bytes.size()), bytes, "\r\n");
    }
    if (remaining_) {
      if (bytes.size() > *remaining_) return Error("http: wrote more than the declared length");
      *remaining_ -= bytes.size();
    }
    return Send({}, bytes);
  }

  Result<> Flush() override { return broken_ ? Result<>(Closed()) : Result<>(); }

  Result<> Finish(const Headers& trailers) override {
    if (!started_) return Error("http: reply not started");
    if (finished_) return {};
    finished_ = true;
    if (chunked_) {
      std::string tail = "0\r\n";
      for (const auto& [n, v] : trailers.fields()) {
        tail += CleanField(n) + ": " + CleanField(v) + "\r\n";
      }
      tail += "\r\n";
      return Send(tail, {});
    }
    if (remaining_ && *remaining_ != 0) {
      broken_ = true;
      return Error("http: reply shorter than its declared length");
    }
    return {};
  }

  void Abort() override {
    finished_ = true;
    broken_ = true;
    beast::error_code ec;
    conn_.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  bool started() const override { return started_; }
  bool finished() const { return finished_; }
  bool broken() const { return broken_; }
  bool keep_alive() const { return keep_alive_ && !broken_; }
  void set_keep_alive(bool v) { keep_alive_ = v; }

 private:
  std::string StatusLine(int status, const Headers& headers) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& [n, v] : headers.fields()) {
      if (EqualFoldAscii(n, "Content-Length") || EqualFoldAscii(n, "Transfer-Encoding") ||
          EqualFoldAscii(n, "Connection")) {
        continue;
      }
      head += CleanField(n) + ": " + CleanField(v) + "\r\n";
    }
    return head;
  }

  std::string ConnectionLine() const { return keep_alive_ ? "" : "Connection: close\r\n"; }

  Error Closed() const { return Error(ErrConnectionClosed); }

  Result<> Send(std::string_view a, std::string_view b, std::string_view c = {}) {
    if (broken_) return Closed();
    std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    Deadline(conn_.stream, deadline_);
    auto r = RunOp(conn_.io, [&](auto handler) {
      asio::async_write(conn_.stream, bufs, std::move(handler));
    });
    if (r.ec) {
      broken_ = true;
      return Error(ErrConnectionClosed, "http: connection closed: " + r.ec.message());
    }
    return {};
  }

  Conn& conn_;
  std::optional<SteadyClock::time_point> deadline_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  bool started_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  std::optional<std::uint64_t> remaining_;
};

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A malformed request, as opposed to a peer that went away or a deadline.
bool IsParseError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerOptions o, Handler h) : options(o), handler(std::move(h)) {}

  const ServerOptions options;
  const Handler handler;
  std::stop_source stop;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool started = false;
  bool shutting_down = false;
  bool closed = false;
  std::shared_ptr<Listener::Impl> listener;
  std::set<std::shared_ptr<Conn>> conns;
  int tasks = 0;

  void AcceptLoop(std::function<void(const Error&)> on_error);
  void ServeConn(std::shared_ptr<Conn> conn);
  void ServeRequests(Conn& conn);
  bool Stopping() {
    std::lock_guard lock(mu);
    return shutting_down || closed;
  }
  void PostCloseListener() {
    if (!listener) return;
    auto l = listener;
    asio::post(l->io, [l] {
      beast::error_code ec;
      l->acceptor.close(ec);
    });
  }
};

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(options, std::move(handler))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->tasks == 0; });
}

void Server::Start(Listener listener, std::function<void(const Error&)> on_error) {
  std::shared_ptr<Listener::Impl> impl(std::move(listener.impl_));
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->closed || state_->shutting_down || !impl) return;
  state_->started = true;
  state_->listener = std::move(impl);
  ++state_->tasks;
  std::thread([s = state_, on_error = std::move(on_error)] { s->AcceptLoop(on_error); }).detach();
}

void Server::State::AcceptLoop(std::function<void(const Error&)> on_error) {
  std::optional<Error> failure;
  for (;;) {
    auto conn = std::make_shared<Conn>();
    auto r = RunOp(listener->io, [&](auto handler) {
      listener->acceptor.async_accept(conn->stream.socket(),
                                      [h = std::move(handler)](beast::error_code ec) mutable {
                                        h(ec, 0);
                                      });
    });
    std::unique_lock lock(mu);
    if (shutting_down || closed) break;
    if (r.ec) {
      if (r.ec == asio::error::connection_aborted || r.ec == asio::error::interrupted) continue;
      if (r.ec == asio::error::no_descriptors || r.ec == asio::error::no_buffer_space) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      failure = FromBeast(r.ec, "accept");
      break;
    }
    conns.insert(conn);
    ++tasks;
    std::thread([s = shared_from_this(), conn] { s->ServeConn(conn); }).detach();
  }
  {
    beast::error_code ec;
    listener->acceptor.close(ec);
  }
  if (failure && on_error) on_error(*failure);
  std::lock_guard lock(mu);
  --tasks;
  cv.notify_all();
}

void Server::State::ServeConn(std::shared_ptr<Conn> conn) {
  ServeRequests(*conn);
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->stream.socket().close(ec);
  std::lock_guard lock(mu);
  conns.erase(conn);
  --tasks;
  cv.notify_all();
}

namespace {

// Writes a short reply on a connection that closes afterwards.
void RefuseAndClose(Conn& conn, int status, std::string_view message,
                    std::optional<SteadyClock::time_point> deadline) {
  ConnWriter w(conn, deadline, false, true, false);
  (void)TextError(w, status, message);
}

// Ends a connection whose request body was not read to its end: stops sending,
// then discards what the peer still sends for a short while, so that the reply is
// not lost to a reset while the peer is still writing its body.
void DrainAndClose(Conn& conn) {
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  auto until = SteadyClock::now() + std::chrono::seconds(1);
  std::vector<char> sink(64 * 1024);
  std::size_t drained = 0;
  while (drained < (8u << 20)) {
    conn.stream.expires_at(until);
    auto r = RunOp(conn.io, [&](auto handler) {
      conn.stream.async_read_some(asio::buffer(sink), std::move(handler));
    });
    if (r.ec) break;
    drained += r.bytes;
  }
}

}  // namespace

void Server::State::ServeRequests(Conn& conn) {
  beast::flat_buffer buf;
  const auto& o = options;
  SteadyClock::time_point start = SteadyClock::now();
  bool first = true;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = conn.stream.socket().remote_endpoint(ec);
    if (!ec) remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  for (;;) {
    // A connection counts as idle until the first byte of its next request: a
    // graceful stop closes it then. The first request's clock starts at accept.
    {
      std::lock_guard lock(mu);
      if (shutting_down || closed) return;
      conn.idle = true;
    }
    if (buf.size() == 0) {
      std::optional<SteadyClock::time_point> until;
      if (first) {
        until = Earlier(After(start, o.read_header_timeout), After(start, o.read_timeout));
      } else {
        until = After(SteadyClock::now(),
                      o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout);
      }
      Deadline(conn.stream, until);
      auto r = RunOp(conn.io, [&](auto handler) {
        conn.stream.async_read_some(buf.prepare(16 * 1024), std::move(handler));
      });
      buf.commit(r.bytes);
      if (r.ec) return;
    }
    {
      std::lock_guard lock(mu);
      conn.idle = false;
      if (shutting_down || closed) return;
      if (!first) start = SteadyClock::now();
    }
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        o.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto read_deadline = After(start, o.read_timeout);
    Deadline(conn.stream, Earlier(After(start, o.read_header_timeout), read_deadline));
    auto hr = RunOp(conn.io, [&](auto handler) {
      http::async_read_header(conn.stream, buf, parser, std::move(handler));
    });
    if (hr.ec) {
      if (hr.ec == http::error::header_limit) {
        RefuseAndClose(conn, 431, "431 Request Header Fields Too Large", After(SteadyClock::now(), std::chrono::seconds(5)));
      } else if (IsParseError(hr.ec)) {
        RefuseAndClose(conn, 400, "400 Bad Request", After(SteadyClock::now(), std::chrono::seconds(5)));
      }
      return;
    }
    auto header_end = SteadyClock::now();
    auto write_deadline = After(header_end, o.write_timeout);
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    if (target.size() >= 7 && EqualFoldAscii(target.substr(0, 7), "http://")) {
      std::size_t slash = target.find('/', 7);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::size_t q = target.find('?');
    auto path = Unescape(target.substr(0, q), false);
    if (!path || path->empty() || (*path)[0] != '/') {
      if (req.target != "*" || req.method != "OPTIONS") {
        RefuseAndClose(conn, 400, "400 Bad Request", write_deadline);
        return;
      }
      path = std::string("*");
    }
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : msg) {
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.remote_address = remote;
    req.stop = stop.get_token();
    bool http11 = msg.version() >= 11;
    bool keep_alive = msg.keep_alive();
    std::optional<std::uint64_t> length;
    if (auto cl = parser.content_length()) length = *cl;
    bool chunked = parser.chunked();
    req.has_body = chunked || (length && *length > 0);

    if (length && *length > o.max_body_bytes && o.body_limit == BodyLimit::kReject) {
      RefuseAndClose(conn, 413, "413 Request Entity Too Large", write_deadline);
      return;
    }
    if (req.has_body && EqualFoldAscii(req.headers.Value("Expect"), "100-continue")) {
      Deadline(conn.stream, write_deadline);
      auto wr = RunOp(conn.io, [&](auto handler) {
        asio::async_write(conn.stream, asio::buffer(kContinueLine), std::move(handler));
      });
      if (wr.ec) return;
    }
    bool complete = true;
    std::vector<char> piece(16 * 1024);
    while (!parser.is_done()) {
      msg.body().data = piece.data();
      msg.body().size = piece.size();
      Deadline(conn.stream, read_deadline);
      auto br = RunOp(conn.io, [&](auto handler) {
        http::async_read(conn.stream, buf, parser, std::move(handler));
      });
      if (br.ec == http::error::need_buffer) br.ec = {};
      if (br.ec) {
        if (IsParseError(br.ec)) {
          RefuseAndClose(conn, 400, "400 Bad Request", write_deadline);
        }
        return;
      }
      std::size_t n = piece.size() - msg.body().size;
      std::uint64_t room = o.max_body_bytes - std::min<std::uint64_t>(o.max_body_bytes, req.body.size());
      if (n > room) {
        if (o.body_limit == BodyLimit::kReject) {
          RefuseAndClose(conn, 413, "413 Request Entity Too Large", write_deadline);
          return;
        }
        req.body.append(piece.data(), static_cast<std::size_t>(room));
        req.body_truncated = true;
        complete = false;
        break;
      }
      req.body.append(piece.data(), n);
    }
    if (!complete) keep_alive = false;

    Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
    ConnWriter w(conn, write_deadline, req.method == "HEAD", http11, keep_alive);
    handler(req, w);
    // Request bodies may carry passwords: no copy outlives the request.
    Wipe(req.body);
    if (buf.size() == 0) {
      buf.clear();
      auto spare = buf.prepare(buf.capacity());
      std::memset(spare.data(), 0, spare.size());
    }
    if (!w.started()) {
      (void)TextError(w, 500, "500 Internal Server Error");
    } else if (!w.finished()) {
      (void)w.Finish({});
    }
    if (!complete && !w.broken()) DrainAndClose(conn);
    if (!w.keep_alive()) return;
  }
}

Result<> Server::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  std::unique_lock lock(state_->mu);
  state_->shutting_down = true;
  state_->PostCloseListener();
  for (const auto& c : state_->conns) {
    if (c->idle) PostClose(c.get());
  }
  bool done = state_->cv.wait_until(lock, deadline, [&] { return state_->conns.empty(); });
  if (!done) return Error(ErrShutdownTimeout);
  return {};
}

void Server::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->shutting_down = true;
    state_->PostCloseListener();
    for (const auto& c : state_->conns) PostClose(c.get());
  }
  state_->stop.request_stop();
}

Result<> TextError(ResponseWriter& w, int status, std::string_view message) {
  Headers h{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  std::string body(message);
  body += "\n";
  return w.Reply(status, h, body);
}

Result<> NotFound(ResponseWriter& w) { return TextError(w, 404, "404 page not found"); }

}  // namespace kv::httpx
