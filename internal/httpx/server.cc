/*
 * Runs an HTTP/1 server whose I/O is done by coroutines on two threads while handlers run on a
 * worker pool. Start launches AcceptLoop; Admit checks each socket's owner and spawns ServeConn,
 * which reads a request, submits RunHandler to a worker and sleeps until the worker posts the
 * outcome back to the connection's strand. State is shared by the threads and coroutines, with mu
 * guarding the lifecycle flags, the connection set and the task count. Shutdown lets busy
 * connections finish, Close cuts them off, and the destructor closes, waits for the tasks, then
 * stops the workers and joins the I/O threads.
 */
#include "internal/httpx/server.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/httpx/asio_run.h"
#include "internal/httpx/conn_writer.h"
#include "internal/httpx/worker_pool.h"

// GCC 12 takes the frames of Asio's coroutines, which come from Asio's own
// operator new, for mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kv::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using internal::FromBeast;

namespace {

// Threads that run the server's I/O: reading requests, writing replies, timers.
constexpr int kIoThreads = 2;
// How long accepting waits after running out of descriptors, buffers or memory.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

template <class T>
using Awaitable = asio::awaitable<T>;

// Makes an awaited operation store its error in ec instead of throwing. ec is held by reference,
// so it must outlive the co_await.
auto Redirect(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

// io is declared before acceptor because the acceptor is built on a strand of it and must be
// destroyed first.
struct Listener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::string address;
  std::uint16_t port = 0;
};

// The special members are defaulted here, where Impl is a complete type.
Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Returns a reference, so a listener without an Impl, such as one moved from, needs a static empty
// string to refer to.
const std::string& Listener::address() const {
  static const std::string kEmpty;
  return impl_ ? impl_->address : kEmpty;
}

std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

// Closes the acceptor directly, on the calling thread. After Start has taken the Impl this does
// nothing, and the server closes the acceptor on its strand.
void Listener::Close() {
  if (!impl_) return;
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

// Takes "IPv4:port" and returns a socket that is already listening. An early error return destroys
// l, and the acceptor with it, so a half-opened socket is not left behind.
Result<Listener> Listener::Listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Requiring the parse to end at the last character rejects "80x", and an empty port fails in
  // from_chars. Port 0 passes and asks the system to choose.
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error(fmt::format("listen tcp {}: invalid port", address));
  }
  beast::error_code ec;
  // Only a numeric IPv4 address parses, so "localhost" and an empty host are errors.
  auto ip = asio::ip::make_address_v4(host, ec);
  std::string ctx = fmt::format("listen tcp {}", address);
  if (ec) return FromBeast(ec, ctx);
  Listener l;
  // The I/O context takes descriptors of its own (epoll, eventfd, timerfd); Boost
  // reports their lack by throwing.
  try {
    l.impl_ = std::make_unique<Impl>();
  } catch (const boost::system::system_error& e) {
    return FromBeast(e.code(), ctx);
  } catch (const std::bad_alloc&) {
    return Error(std::make_error_code(std::errc::not_enough_memory), ctx + ": out of memory");
  }
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = l.impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return FromBeast(ec, ctx);
  // Must be set before bind, so that a restarted server can take its port again while old
  // connections linger in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return FromBeast(ec, ctx);
  acc.bind(ep, ec);
  if (ec) return FromBeast(ec, ctx);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FromBeast(ec, ctx);
  // Read back from the socket, because the port asked for may have been 0.
  auto local = acc.local_endpoint(ec);
  if (ec) return FromBeast(ec, ctx);
  l.impl_->port = local.port();
  l.impl_->address = fmt::format("{}:{}", local.address().to_string(), local.port());
  return l;
}

namespace {

using internal::After;
using internal::CloseSocket;
using internal::Conn;
using internal::ConnWriter;
using internal::Deadline;
using internal::Earlier;
using internal::PostClose;
using internal::Strand;

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A malformed request, as opposed to a peer that went away or a deadline.
bool IsParseError(const beast::error_code& ec) {
  // The category test keeps out system errors such as resets and timeouts. The two codes excluded
  // below belong to the same category but mean that the peer closed.
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Accepting failed for want of descriptors, buffers or memory: worth waiting out.
bool IsExhaustion(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == beast::error_code(ENFILE, boost::system::system_category());
}

// The bytes of a short plain-text reply on a connection that closes afterwards.
std::string RefusalBytes(int status, std::string_view message) {
  // The newline is added before the length is taken: "400 Bad Request" has 15 characters and gives
  // Content-Length 16.
  std::string body(message);
  body += "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

// Writes a short reply on a connection that closes afterwards.
Awaitable<void> Refuse(Conn& conn, int status, std::string_view message,
                       std::optional<SteadyClock::time_point> deadline) {
  // A named local, because the bytes must stay alive while the coroutine is suspended in the
  // write.
  const std::string bytes = RefusalBytes(status, message);
  // Without a deadline from the caller the write gets five seconds, so a peer that does not read
  // cannot hold the connection open.
  Deadline(conn.stream, deadline ? deadline : After(SteadyClock::now(), std::chrono::seconds(5)));
  beast::error_code ec;
  co_await asio::async_write(conn.stream, asio::buffer(bytes), Redirect(ec));
}

// Ends a connection whose request body was not read to its end: stops sending,
// then discards what the peer still sends for a short while, so that the reply is
// not lost to a reset while the peer is still writing its body.
Awaitable<void> DrainAndClose(Conn& conn) {
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, not per read: the drain ends after one second or about 8 MiB,
  // whichever comes first.
  conn.stream.expires_after(std::chrono::seconds(1));
  std::vector<char> sink(64 * 1024);
  std::size_t drained = 0;
  while (drained < (8u << 20)) {
    std::size_t n = co_await conn.stream.async_read_some(asio::buffer(sink), Redirect(ec));
    if (ec) break;
    drained += n;
  }
}

}  // namespace

// Held by shared_ptr from the Server, the I/O threads, the coroutines and the queued jobs, so it
// stays alive until the last of them lets go.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        owners(options.socket_owners ? options.socket_owners : &platform::SystemSocketOwners()),
        workers(std::make_shared<internal::WorkerPool>(
            std::max<std::size_t>(1, options.max_connections))) {
    // An empty list means the user this process runs as, not everyone.
    if (options.allowed_uids.empty()) options.allowed_uids.push_back(::geteuid());
  }

  // Must stay declared before owners and workers, whose initialisers read it after the constructor
  // argument has been moved from.
  ServerOptions options;
  // Called from several workers at once when several connections are busy, so it must tolerate
  // concurrent calls.
  const Handler handler;
  // Borrowed: an object passed in options.socket_owners has to outlive this state.
  platform::SocketOwners* const owners;
  const std::shared_ptr<internal::WorkerPool> workers;
  std::stop_source stop;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool started = false;
  bool shutting_down = false;
  bool closed = false;
  std::shared_ptr<Listener::Impl> listener;
  std::set<std::shared_ptr<Conn>> conns;
  // Counts the accept loop plus one for each admitted connection. The destructor waits for zero.
  int tasks = 0;
  int io_running = 0;
  std::vector<pthread_t> io_threads;
  // Keeps io.run() from returning while no operation is pending; resetting it lets the I/O threads
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  static void* RunIo(void* arg);
  Awaitable<void> AcceptLoop(std::function<void(const Error&)> on_error);
  void Admit(tcp::socket::rebind_executor<Strand>::other socket);
  Awaitable<void> ServeConn(std::shared_ptr<Conn> conn);
  void RunHandler(const std::shared_ptr<Conn>& conn, Request& req,
                  std::optional<SteadyClock::time_point> deadline, bool head, bool http11,
                  bool keep_alive);
  void EndConn(const std::shared_ptr<Conn>& conn);
  bool Allowed(std::uint32_t uid) const {
    return std::find(options.allowed_uids.begin(), options.allowed_uids.end(), uid) !=
           options.allowed_uids.end();
  }
  // Takes mu, which is not recursive, so it must not be called with mu held.
  bool Stopping() {
    std::lock_guard lock(mu);
    return shutting_down || closed;
  }
  // Called with mu held.
  void PostCloseListener() {
    if (!listener) return;
    // The copy keeps the acceptor alive until the posted close runs. The close goes through the
    // acceptor's strand because AcceptLoop may have an accept pending on it.
    auto l = listener;
    asio::post(l->acceptor.get_executor(), [l] {
      beast::error_code ec;
      l->acceptor.close(ec);
    });
  }
};

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::move(options), std::move(handler))) {}

// The order matters: tasks reach zero only after the handlers have returned, and the I/O threads
// must run until then because the connections finish on them. The first wait has no time limit, so
// a handler that ignores its stop token holds up the destructor.
Server::~Server() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->tasks == 0; });
  lock.unlock();
  // Every handler has returned; the workers end once their jobs are gone.
  state_->workers->Stop();
  lock.lock();
  // What is still queued on the I/O threads runs out; then they end.
  state_->work.reset();
  // After two seconds the context is stopped outright, which abandons whatever is still queued.
  if (!state_->cv.wait_for(lock, std::chrono::seconds(2),
                           [&] { return state_->io_running == 0; })) {
    if (state_->listener) state_->listener->io.stop();
  }
  std::vector<pthread_t> threads;
  threads.swap(state_->io_threads);
  // Released before joining, since a thread needs mu to lower io_running on its way out.
  lock.unlock();
  for (pthread_t t : threads) ::pthread_join(t, nullptr);
}

void* Server::State::RunIo(void* arg) {
  // Takes over the heap-allocated shared_ptr that Start released to this thread. The lock below is
  // declared later and so is released before this reference is dropped.
  std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(arg));
  State& s = **self;
  asio::io_context& io = s.listener->io;
  for (;;) {
    // A completion handler that throws must not end the thread or the process:
    // the others go on.
    try {
      io.run();
      break;
    } catch (...) {
    }
  }
  std::lock_guard lock(s.mu);
  --s.io_running;
  s.cv.notify_all();
  return nullptr;
}

void Server::Start(Listener listener, std::function<void(const Error&)> on_error) {
  std::shared_ptr<Listener::Impl> impl(std::move(listener.impl_));
  std::unique_lock lock(state_->mu);
  // A second Start, one after Shutdown or Close, or one with an empty listener returns silently
  // without calling on_error; the listener passed in is closed.
  if (state_->started || state_->closed || state_->shutting_down || !impl) return;
  state_->started = true;
  state_->listener = impl;
  state_->work.emplace(asio::make_work_guard(impl->io));
  for (int i = 0; i < kIoThreads; ++i) {
    auto self = std::make_unique<std::shared_ptr<State>>(state_);
    pthread_t t;
    // pthread_create rather than std::thread: a failure to start is a value here.
    if (::pthread_create(&t, nullptr, &State::RunIo, self.get()) != 0) break;
    // The thread now owns the box. When pthread_create fails, the unique_ptr frees it instead.
    self.release();
    state_->io_threads.push_back(t);
    // Counted after the thread starts, yet RunIo cannot lower it first, because that needs mu,
    // which is held here.
    ++state_->io_running;
  }
  std::optional<Error> failure;
  // One thread out of two is enough to serve; only having none is a failure.
  if (state_->io_threads.empty()) {
    failure = Error(std::make_error_code(std::errc::resource_unavailable_try_again),
                    "http: cannot start the serving threads");
  } else {
    ++state_->tasks;
    try {
      auto s = state_;
      asio::co_spawn(impl->acceptor.get_executor(), s->AcceptLoop(std::move(on_error)),
                     [s](std::exception_ptr) {});
    } catch (...) {
      --state_->tasks;
      failure =
          Error(std::make_error_code(std::errc::not_enough_memory), "http: cannot start serving");
    }
  }
  if (failure) {
    state_->closed = true;
    state_->PostCloseListener();
    lock.unlock();
    beast::error_code ec;
    // With no I/O thread the close posted above would not run, so the acceptor is closed here.
    if (state_->io_threads.empty()) impl->acceptor.close(ec);
    if (on_error) on_error(*failure);
  }
}

Awaitable<void> Server::State::AcceptLoop(std::function<void(const Error&)> on_error) {
  auto self = shared_from_this();
  auto l = listener;
  asio::steady_timer backoff(l->acceptor.get_executor());
  std::optional<Error> failure;
  for (;;) {
    beast::error_code ec;
    auto socket = co_await l->acceptor.async_accept(asio::make_strand(l->io), Redirect(ec));
    // Tested before ec, because closing the acceptor makes the pending accept fail, and a
    // requested stop must not be reported as an error.
    if (Stopping()) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::would_block || ec == asio::error::try_again) {
        continue;
      }
      if (IsExhaustion(ec)) {
        // The waiting client stays in the queue, so retrying at once would fail again and spin.
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(Redirect(ec));
        continue;
      }
      failure = FromBeast(ec, "accept");
      break;
    }
    Admit(std::move(socket));
  }
  {
    beast::error_code ec;
    l->acceptor.close(ec);
  }
  // Runs without mu but before the task count drops, so the destructor waits for the callback to
  // return. The callback must therefore not destroy the server itself.
  if (failure && on_error) on_error(*failure);
  std::lock_guard lock(mu);
  --tasks;
  cv.notify_all();
}

void Server::State::Admit(tcp::socket::rebind_executor<Strand>::other socket) {
  beast::error_code ec;
  {
    std::lock_guard lock(mu);
    // Over the limit the client is closed without a reply. The size is not tested again below,
    // because only this function adds connections and the accept loop calls it one socket at a
    // time.
    if (conns.size() >= options.max_connections || shutting_down || closed) {
      socket.close(ec);
      return;
    }
  }
  // Nothing is read from a client before its account is known to be served.
  auto owner = owners->PeerOwner(socket.native_handle());
  // An owner that cannot be determined is refused just like one that is not on the list.
  if (!owner || !Allowed(*owner)) {
    socket.close(ec);
    return;
  }
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(std::move(socket));
  } catch (...) {
    return;  // the socket closes with its owner
  }
  {
    std::lock_guard lock(mu);
    // Tested again because mu was released during the owner lookup. A connection inserted after
    // Close had walked the set would be missed by it.
    if (shutting_down || closed) {
      CloseSocket(*conn);
      return;
    }
    // The insertion and the count belong together; EndConn undoes both.
    conns.insert(conn);
    ++tasks;
  }
  try {
    auto self = shared_from_this();
    // The completion handler runs EndConn however ServeConn ends, by return or by exception, and
    // its copy of self keeps State alive meanwhile.
    asio::co_spawn(conn->stream.get_executor(), ServeConn(conn),
                   [self, conn](std::exception_ptr) { self->EndConn(conn); });
  } catch (...) {
    EndConn(conn);
  }
}

void Server::State::EndConn(const std::shared_ptr<Conn>& conn) {
  CloseSocket(*conn);
  std::lock_guard lock(mu);
  conns.erase(conn);
  --tasks;
  // Wakes both kinds of waiter: Shutdown, which waits for conns to empty, and the destructor,
  // which waits for tasks to reach zero.
  cv.notify_all();
}

// Runs on a worker thread and makes sure that each request gets an outcome, then hands it to
// ServeConn.
void Server::State::RunHandler(const std::shared_ptr<Conn>& conn, Request& req,
                               std::optional<SteadyClock::time_point> deadline, bool head,
                               bool http11, bool keep_alive) {
  ConnWriter w(conn, deadline, head, http11, keep_alive);
  bool threw = false;
  // Handlers report failures as replies; one that throws anyway gets a 500 (or a
  // cut-off reply) and the server goes on.
  try {
    handler(req, w);
  } catch (...) {
    threw = true;
  }
  // Request bodies may carry passwords: no copy outlives the request.
  Wipe(req.body);
  // If nothing was sent, a 500 still fits, whether the handler threw or just returned. After a
  // throw, a reply already begun is aborted, so that the client does not take it for complete;
  // after a normal return it is finished.
  if (threw) {
    w.set_keep_alive(false);
    if (!w.started()) {
      (void)TextError(w, 500, "500 Internal Server Error");
    } else if (!w.finished()) {
      w.Abort();
    }
  } else if (!w.started()) {
    (void)TextError(w, 500, "500 Internal Server Error");
  } else if (!w.finished()) {
    (void)w.Finish({});
  }
  // Copied out because w dies with this function, before the posted lambda may run.
  const bool ka = w.keep_alive();
  const bool broken = w.broken();
  // The Conn fields are set on the connection's strand, where ServeConn reads them, so they need
  // no lock. Cancelling the timer is what wakes it.
  asio::post(conn->stream.get_executor(), [conn, ka, broken] {
    conn->reply_keep_alive = ka;
    conn->reply_broken = broken;
    conn->handler_done = true;
    conn->wake.cancel();
  });
}

Awaitable<void> Server::State::ServeConn(std::shared_ptr<Conn> conn) {
  beast::flat_buffer buf;
  const auto& o = options;
  SteadyClock::time_point start = conn->accepted_at;
  bool first = true;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = conn->stream.socket().remote_endpoint(ec);
    if (!ec) remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  for (;;) {
    // A connection counts as idle until the first byte of its next request: a
    // graceful stop closes it then. The first request's clock starts at accept.
    {
      std::lock_guard lock(mu);
      if (shutting_down || closed) co_return;
      conn->idle = true;
    }
    // Bytes left over from the previous read mean that the next request has already begun to
    // arrive, so there is nothing to wait for.
    if (buf.size() == 0) {
      std::optional<SteadyClock::time_point> until;
      if (first) {
        until = Earlier(After(start, o.read_header_timeout), After(start, o.read_timeout));
      } else {
        // An idle timeout of zero falls back to the read timeout.
        until =
            After(SteadyClock::now(), o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout);
      }
      Deadline(conn->stream, until);
      beast::error_code ec;
      std::size_t n = co_await conn->stream.async_read_some(buf.prepare(16 * 1024), Redirect(ec));
      buf.commit(n);
      // No request has begun, so a close, reset or timeout here ends the connection without a
      // reply.
      if (ec) co_return;
    }
    {
      std::lock_guard lock(mu);
      // Cleared under the same lock as the test below: Shutdown either still sees the connection
      // idle and closes it, or has already set shutting_down, which is seen here.
      conn->idle = false;
      if (shutting_down || closed) co_return;
      // On a kept-alive connection the clock starts with the first bytes of the request, so idle
      // time does not count against its read timeouts.
      if (!first) start = SteadyClock::now();
    }
    first = false;

    auto parser = std::make_unique<http::request_parser<http::buffer_body>>();
    // Clamped because the parser takes 32 bits; a plain cast would turn 4294967296 into 0.
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(o.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The parser's own limit is lifted, since max_body_bytes is enforced in the loop below, which
    // can truncate as well as reject.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto read_deadline = After(start, o.read_timeout);
    Deadline(conn->stream, Earlier(After(start, o.read_header_timeout), read_deadline));
    beast::error_code hec;
    co_await http::async_read_header(conn->stream, buf, *parser, Redirect(hec));
    if (hec) {
      // Tested before IsParseError, which would also accept this code and answer 400.
      if (hec == http::error::header_limit) {
        co_await Refuse(*conn, 431, "431 Request Header Fields Too Large", std::nullopt);
      } else if (IsParseError(hec)) {
        co_await Refuse(*conn, 400, "400 Bad Request", std::nullopt);
      }
      co_return;
    }
    auto header_end = SteadyClock::now();
    // Counts from the end of the header, so reading the body and running the handler use up the
    // same allowance as writing the reply.
    auto write_deadline = After(header_end, o.write_timeout);
    auto& msg = parser->get();

    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    std::string_view target = req->target;
    if (target.size() >= 7 && EqualFoldAscii(target.substr(0, 7), "http://")) {
      std::size_t slash = target.find('/', 7);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::size_t q = target.find('?');
    // Split at "?" before unescaping, so an escaped question mark stays part of the path. The
    // query is kept in its raw form.
    auto path = Unescape(target.substr(0, q), false);
    if (!path || path->empty() || (*path)[0] != '/') {
      // "*" is no path, but HTTP allows it as the target of OPTIONS.
      if (req->target != "*" || req->method != "OPTIONS") {
        co_await Refuse(*conn, 400, "400 Bad Request", write_deadline);
        co_return;
      }
      path = std::string("*");
    }
    req->path = std::move(*path);
    if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
    for (const auto& f : msg) {
      req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req->remote_address = remote;
    req->stop = stop.get_token();
    bool http11 = msg.version() >= 11;
    bool keep_alive = msg.keep_alive();
    std::optional<std::uint64_t> length;
    if (auto cl = parser->content_length()) length = *cl;
    bool chunked = parser->chunked();
    // "Content-Length: 0" counts as having no body.
    req->has_body = chunked || (length && *length > 0);

    // A declared length over the limit is refused before the 100 Continue below, so the client is
    // not invited to send a body that would be rejected.
    if (length && *length > o.max_body_bytes && o.body_limit == BodyLimit::kReject) {
      co_await Refuse(*conn, 413, "413 Request Entity Too Large", write_deadline);
      co_return;
    }
    if (req->has_body && EqualFoldAscii(req->headers.Value("Expect"), "100-continue")) {
      Deadline(conn->stream, write_deadline);
      beast::error_code ec;
      co_await asio::async_write(conn->stream, asio::buffer(kContinueLine), Redirect(ec));
      if (ec) co_return;
    }
    bool complete = true;
    std::vector<char> piece;
    while (!parser->is_done()) {
      if (piece.empty()) piece.resize(16 * 1024);
      msg.body().data = piece.data();
      msg.body().size = piece.size();
      Deadline(conn->stream, read_deadline);
      beast::error_code ec;
      co_await http::async_read(conn->stream, buf, *parser, Redirect(ec));
      // need_buffer only says that piece is full; the next round offers it again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (IsParseError(ec)) co_await Refuse(*conn, 400, "400 Bad Request", write_deadline);
        co_return;
      }
      // The parser leaves the unused space in size: 16384 offered with 16000 left means that 384
      // bytes arrived.
      std::size_t n = piece.size() - msg.body().size;
      // The min keeps the subtraction from wrapping. With a limit of 1000 and 900 bytes stored,
      // room is 100, so a piece of 200 is either refused or cut to its first 100 bytes.
      std::uint64_t room =
          o.max_body_bytes - std::min<std::uint64_t>(o.max_body_bytes, req->body.size());
      if (n > room) {
        if (o.body_limit == BodyLimit::kReject) {
          co_await Refuse(*conn, 413, "413 Request Entity Too Large", write_deadline);
          co_return;
        }
        req->body.append(piece.data(), static_cast<std::size_t>(room));
        req->body_truncated = true;
        complete = false;
        break;
      }
      req->body.append(piece.data(), n);
    }
    // The rest of the body is still unread on the wire and would be taken for the next request.
    if (!complete) keep_alive = false;
    if (!piece.empty()) {
      Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
    }
    parser.reset();

    // The handler runs on a worker; this connection waits for it without holding
    // an I/O thread.
    conn->handler_done = false;
    const bool head = req->method == "HEAD";
    auto self = shared_from_this();
    const bool submitted =
        workers->Submit([self, conn, req, write_deadline, head, http11, keep_alive] {
          self->RunHandler(conn, *req, write_deadline, head, http11, keep_alive);
        });
    if (!submitted) {
      Wipe(req->body);
      co_await Refuse(*conn, 503, "503 Service Unavailable", write_deadline);
      co_return;
    }
    // The test and the start of the wait run on the strand with no suspension between them, so the
    // cancel posted by RunHandler cannot slip in unseen. The expiry at the end of time leaves that
    // cancel as the wake-up.
    while (!conn->handler_done) {
      conn->wake.expires_at(SteadyClock::time_point::max());
      beast::error_code ec;
      co_await conn->wake.async_wait(Redirect(ec));
    }
    // Done only when no bytes of a next request are waiting. clear makes the whole storage
    // available again, so prepare covers it and the memset overwrites the last request's bytes.
    if (buf.size() == 0) {
      buf.clear();
      auto spare = buf.prepare(buf.capacity());
      std::memset(spare.data(), 0, spare.size());
    }
    // Draining helps only a reply that was sent whole; a broken one closes at once.
    if (!complete && !conn->reply_broken) {
      co_await DrainAndClose(*conn);
      co_return;
    }
    if (!conn->reply_keep_alive) co_return;
  }
}

// Closes idle connections now and lets busy ones finish their current request, after which
// ServeConn sees shutting_down. On timeout the remaining ones keep running until Close.
Result<> Server::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  std::unique_lock lock(state_->mu);
  state_->shutting_down = true;
  state_->PostCloseListener();
  for (const auto& c : state_->conns) {
    if (c->idle) PostClose(c);
  }
  bool done = state_->cv.wait_until(lock, deadline, [&] { return state_->conns.empty(); });
  if (!done) return Error(ErrShutdownTimeout);
  return {};
}

void Server::Close() {
  {
    std::lock_guard lock(state_->mu);
    // Tests closed rather than shutting_down, so Close still cuts connections after a Shutdown
    // that timed out.
    if (state_->closed) return;
    state_->closed = true;
    state_->shutting_down = true;
    state_->PostCloseListener();
    for (const auto& c : state_->conns) PostClose(c);
  }
  // Called without mu, because stop callbacks run on this thread and one that needs mu would
  // deadlock.
  state_->stop.request_stop();
}

Reply TextReply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

// The text is sent as given, without checking that it is valid JSON, plus a newline.
Reply JsonReply(int status, std::string_view json) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::string(json) + "\n";
  return r;
}

// Drops fields that describe framing or the connection, leaving these to the writer, which is
// given the whole body at once.
Result<> WriteReply(ResponseWriter& w, const Reply& reply) {
  Headers h;
  for (const auto& [k, v] : reply.headers.fields()) {
    if (EqualFoldAscii(k, "Content-Length") || EqualFoldAscii(k, "Transfer-Encoding") ||
        EqualFoldAscii(k, "Connection")) {
      continue;
    }
    h.Add(k, v);
  }
  return w.Reply(reply.status, h, reply.body);
}

Result<> TextError(ResponseWriter& w, int status, std::string_view message) {
  return WriteReply(w, TextReply(status, message));
}

Result<> NotFound(ResponseWriter& w) { return TextError(w, 404, "404 page not found"); }

}  // namespace kv::httpx
