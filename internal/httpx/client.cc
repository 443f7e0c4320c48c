/*
 * Sends one HTTP/1.1 request over a fresh connection and hands back the reply with its body still
 * unread. SendOnce resolves, connects, writes the request and reads the header; Read then pulls
 * the body through the same parser and buffer. The calling thread drives each step by running the
 * response's own io_context, so nothing progresses between calls. A stop request may come from
 * another thread and reaches the socket only through a handler posted to that io_context.
 */
#include "internal/httpx/client.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <limits>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/httpx/asio_run.h"

namespace kv::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using internal::FromBeast;
using internal::RunOp;

// Everything one call needs, kept on the heap so that the stop callback's raw pointer stays valid
// when the ClientResponse is moved. Member order matters: stream is built from io and must be
// destroyed before it.
struct ClientResponse::Impl {
  // Room for large reads: a read takes at most what the buffer has room for, and
  // an empty buffer would grow a few hundred bytes at a time.
  Impl() { buf.reserve(64 * 1024); }

  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by the thread that requests the stop and read by the calling thread, hence atomic.
  std::atomic<bool> canceled{false};
  // Declared after io, stream and canceled, so it is destroyed before them. Its destructor waits
  // for a callback running on another thread, which therefore cannot touch destroyed members.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  int status = 0;
  Headers headers;
  Headers trailers;
  // Number of fields in the reply's header. The parser adds trailers to the same container, and
  // Read takes the fields past this count as trailers.
  std::size_t header_fields = 0;
  bool done = false;
  // The first body read error; later reads return it again without touching the connection.
  std::optional<Error> failed;

  // The deadline is an absolute time, so setting it again before each operation does not extend
  // the call.
  void SetDeadline() {
    if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  }

  Error Fail(const beast::error_code& ec, std::string_view context) {
    // A stop closes the socket, and the operation then fails with some socket error. The flag is
    // checked first so that the caller sees the cancellation and not that side effect.
    if (canceled.load()) return Error(ErrClientCanceled);
    if (ec == beast::error::timeout) return Error(ErrClientDeadline);
    return FromBeast(ec, context);
  }
};

ClientResponse::ClientResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientResponse::~ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;

int ClientResponse::status() const { return impl_->status; }
const Headers& ClientResponse::headers() const { return impl_->headers; }
const Headers& ClientResponse::trailers() const { return impl_->trailers; }

Result<std::size_t> ClientResponse::Read(std::span<std::uint8_t> out) {
  Impl& m = *impl_;
  if (m.failed) return *m.failed;
  // An empty `out` also gives 0, so 0 marks the end of the body only when there was room to read
  // into.
  if (m.done || out.empty()) return std::size_t{0};
  for (;;) {
    auto& body = m.parser.get().body();
    body.data = out.data();
    body.size = out.size();
    m.SetDeadline();
    auto r = RunOp(m.io, [&](auto handler) {
      http::async_read_some(m.stream, m.buf, m.parser, std::move(handler));
    });
    // The parser reports need_buffer when `out` is full, which is a normal end of one read.
    if (r.ec == http::error::need_buffer) r.ec = {};
    if (r.ec) {
      m.failed = m.Fail(r.ec, "read body");
      return *m.failed;
    }
    // The parser lowers size to the room left: with 32768 bytes offered and 32761 left, n is 7.
    std::size_t n = out.size() - m.parser.get().body().size;
    if (m.parser.is_done()) {
      m.done = true;
      std::size_t i = 0;
      for (const auto& f : m.parser.get()) {
        if (i++ >= m.header_fields) {
          m.trailers.Add(std::string(f.name_string()), std::string(f.value()));
        }
      }
      return n;
    }
    // A step may consume only chunk framing and yield no body bytes. Returning 0 then would look
    // like the end of the body, so the loop reads on.
    if (n > 0) return n;
  }
}

Result<std::string> ClientResponse::ReadAll(std::uint64_t limit) {
  std::string out;
  std::vector<std::uint8_t> piece(32 * 1024);
  for (;;) {
    KV_ASSIGN_OR_RETURN(std::size_t n, Read(piece));
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit: with a limit of 10 and 8 bytes
    // held, a piece of 3 fails the call. Exactly 10 bytes pass.
    if (out.size() + n > limit) return Error("http: response body too large");
    out.append(reinterpret_cast<const char*>(piece.data()), n);
  }
}

namespace {

Result<ClientResponse> SendOnce(const ClientRequest& request, const CallOptions& options) {
  auto url = ParseURL(request.url);
  if (!url) return Error("invalid URL " + Quote(request.url));
  std::string host = url->host;
  std::string port = "80";
  std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']') == std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }

  auto impl = std::make_unique<ClientResponse::Impl>();
  auto& m = *impl;
  m.deadline = options.deadline;
  // Lifts Beast's default body limit, which would fail large streamed bodies; ReadAll applies its
  // own limit.
  m.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may declare a length but carries no body, so the parser must not wait for one.
  if (request.method == "HEAD") m.parser.skip(true);
  if (options.stop.stop_possible()) {
    if (options.stop.stop_requested()) return Error(ErrClientCanceled);
    ClientResponse::Impl* raw = &m;
    m.on_stop.emplace(options.stop, std::function<void()>([raw] {
                        raw->canceled.store(true);
                        // The socket is not thread-safe, so it is closed on the thread that runs
                        // io. If no operation is running, the handler waits for the next RunOp.
                        asio::post(raw->io, [raw] {
                          beast::error_code ec;
                          raw->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
                          raw->stream.socket().close(ec);
                        });
                      }));
  }

  tcp::resolver resolver(m.io);
  tcp::resolver::results_type endpoints;
  auto rr = RunOp(m.io, [&](auto handler) {
    // The resolver's handler takes a result list where RunOp expects a byte count, so this adapter
    // stores the list and reports 0 bytes.
    resolver.async_resolve(host, port,
                           [&endpoints, h = std::move(handler)](
                               beast::error_code ec, tcp::resolver::results_type res) mutable {
                             endpoints = std::move(res);
                             h(ec, 0);
                           });
  });
  // Closing the socket does not end a lookup, and the connect below would open it afresh, so a
  // stop that came in the meantime has to be caught here.
  if (m.canceled.load()) return Error(ErrClientCanceled);
  if (rr.ec) return FromBeast(rr.ec, "dial tcp " + url->host);
  m.SetDeadline();
  auto cr = RunOp(m.io, [&](auto handler) {
    m.stream.async_connect(
        endpoints,
        [h = std::move(handler)](beast::error_code ec, const tcp::endpoint&) mutable { h(ec, 0); });
  });
  if (cr.ec) return m.Fail(cr.ec, "dial tcp " + url->host);

  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, url->target);
  if (!request.headers.Has("Host")) head += "Host: " + url->host + "\r\n";
  for (const auto& [n, v] : request.headers.fields()) {
    // Dropped even when the caller sets them: the length is taken from request.body and the
    // connection is always closed after the reply.
    if (EqualFoldAscii(n, "Content-Length") || EqualFoldAscii(n, "Connection") ||
        EqualFoldAscii(n, "Transfer-Encoding")) {
      continue;
    }
    std::string value = v;
    for (char& c : value) {
      // A line break in a value would start a new header line; "a\r\nb" is sent as "a", two spaces
      // and "b".
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    head += n + ": " + value + "\r\n";
  }
  // An empty POST, PUT or PATCH still states "Content-Length: 0", while an empty GET sends no
  // length.
  bool send_length = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
  if (send_length) head += fmt::format("Content-Length: {}\r\n", request.body.size());
  head += "Connection: close\r\n\r\n";
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(request.body)};
  m.SetDeadline();
  auto wr =
      RunOp(m.io, [&](auto handler) { asio::async_write(m.stream, bufs, std::move(handler)); });
  if (wr.ec) return m.Fail(wr.ec, "write request");

  m.SetDeadline();
  // This may read past the header; body bytes that came along stay in buf, where Read finds them.
  auto hr = RunOp(m.io, [&](auto handler) {
    http::async_read_header(m.stream, m.buf, m.parser, std::move(handler));
  });
  if (hr.ec) return m.Fail(hr.ec, "read response");
  auto& msg = m.parser.get();
  m.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    m.headers.Add(std::string(f.name_string()), std::string(f.value()));
    ++m.header_fields;
  }
  // True for replies that end with their header, such as a 204 or the answer to HEAD; Read then
  // returns 0 at once.
  if (m.parser.is_done()) m.done = true;
  return ClientResponse(std::move(impl));
}

}  // namespace

Result<ClientResponse> Send(const ClientRequest& request, const CallOptions& options) {
  // Boost reports a lack of descriptors, threads or memory for the call's I/O
  // context and resolver by throwing; here it becomes the call's error.
  try {
    return SendOnce(request, options);
  } catch (const boost::system::system_error& e) {
    return FromBeast(e.code(), "http client");
  } catch (const std::bad_alloc&) {
    return Error(std::make_error_code(std::errc::not_enough_memory), "http client: out of memory");
  } catch (const std::system_error& e) {
    return Error(e.code(), std::string("http client: ") + e.what());
  }
}

}  // namespace kv::httpx
