/*
 * Writes HTTP replies from a worker thread onto a connection whose socket belongs to an executor.
 * A reply is sent whole with Reply, or streamed with Begin, Write and Finish; the started_ and
 * finished_ flags reject calls out of order. These paths end in Send, which starts the write on
 * the executor and blocks until it has ended. Once broken_ is set, further sends fail without
 * touching the socket.
 */
#include "internal/httpx/conn_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/unicode.h"

namespace kv::httpx::internal {

namespace {

// Replaces CR, LF and NUL with spaces so that a field name or value cannot end its line early and
// add another one.
std::string CleanField(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The end of a write that a worker waits for.
struct WriteWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // Guarded by mu.
  beast::error_code ec;  // Guarded by mu.
};

}  // namespace

void CloseSocket(Conn& conn) {
  beast::error_code ec;
  // Errors go to ec and are ignored: the peer may have closed already, and the socket is closed in
  // either case.
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn.stream.socket().close(ec);
}

void PostClose(const std::shared_ptr<Conn>& conn) {
  // The handler holds a shared_ptr, which keeps the connection alive until the close has run.
  asio::post(conn->stream.get_executor(), [conn] { CloseSocket(*conn); });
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
  // A duration of zero or less means no limit, not a deadline that has already passed.
  if (d.count() <= 0) return std::nullopt;
  return from + d;
}

// An absent value means no limit, so the other one wins; the result is absent only if both are.
std::optional<SteadyClock::time_point> Earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

ConnWriter::ConnWriter(std::shared_ptr<Conn> conn, std::optional<SteadyClock::time_point> deadline,
                       bool head, bool http11, bool keep_alive)
    : conn_(std::move(conn)),
      deadline_(deadline),
      head_(head),
      http11_(http11),
      keep_alive_(keep_alive) {}

Result<> ConnWriter::Reply(int status, const Headers& headers, std::string_view body) {
  if (started_) return Error("http: reply already started");
  // These statuses never carry a body, so both the length line and the body are left out.
  bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
  std::string head = StatusLine(status, headers);
  if (!no_body) head += fmt::format("Content-Length: {}\r\n", body.size());
  head += ConnectionLine();
  head += "\r\n";
  // Set before sending, so that a failed write cannot be followed by a second reply on the same
  // connection.
  started_ = true;
  finished_ = true;
  // A HEAD reply keeps the Content-Length of the body it leaves out.
  if (head_ || no_body) return Send(head, {});
  return Send(head, body);
}

Result<> ConnWriter::Begin(int status, const Headers& headers,
                           std::optional<std::uint64_t> content_length) {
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
  // No body follows a HEAD reply. Clearing both fields stops Finish from sending a last chunk or
  // reporting a shortfall.
  if (head_) {
    remaining_ = 0;
    chunked_ = false;
  }
  return Send(head, {});
}

Result<> ConnWriter::Write(ByteView data) {
  if (!started_ || finished_) return Error("http: write outside a streamed reply");
  // An empty chunk would be read as the end of a chunked body, so empty data sends nothing.
  if (data.empty() || head_) return {};
  std::string_view bytes = AsString(data);
  if (chunked_) {
    // Chunk sizes are hexadecimal: 26 bytes are sent as "1a", a line break, the data and another
    // line break.
    return Send(fmt::format("{:x}\r\n", bytes.size()), bytes, "\r\n");
  }
  if (remaining_) {
    // With 5 bytes remaining, a write of 6 fails before anything is sent and leaves the count at
    // 5.
    if (bytes.size() > *remaining_) return Error("http: wrote more than the declared length");
    *remaining_ -= bytes.size();
  }
  return Send({}, bytes);
}

// Send already waits for each write, so nothing is buffered here; the call only tells whether the
// connection is still usable.
Result<> ConnWriter::Flush() { return broken_ ? Result<>(Closed()) : Result<>(); }

Result<> ConnWriter::Finish(const Headers& trailers) {
  if (!started_) return Error("http: reply not started");
  // Makes a second Finish, or one after Reply, a successful no-op.
  if (finished_) return {};
  finished_ = true;
  if (chunked_) {
    std::string tail = "0\r\n";
    // Only a chunked body can carry trailers; in the other forms they are dropped.
    for (const auto& [n, v] : trailers.fields()) {
      tail += CleanField(n) + ": " + CleanField(v) + "\r\n";
    }
    tail += "\r\n";
    return Send(tail, {});
  }
  if (remaining_ && *remaining_ != 0) {
    // The peer still expects the missing bytes, so another reply on this connection would be taken
    // for the rest of this body.
    broken_ = true;
    return Error("http: reply shorter than its declared length");
  }
  return {};
}

void ConnWriter::Abort() {
  finished_ = true;
  broken_ = true;
  auto conn = conn_;
  // Shuts the socket down without closing it, on its own executor, which makes a pending read or
  // write end.
  asio::post(conn->stream.get_executor(), [conn] {
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  });
}

std::string ConnWriter::StatusLine(int status, const Headers& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const auto& [n, v] : headers.fields()) {
    // The framing fields come from Reply, Begin and ConnectionLine; a caller's copy could
    // contradict them.
    if (EqualFoldAscii(n, "Content-Length") || EqualFoldAscii(n, "Transfer-Encoding") ||
        EqualFoldAscii(n, "Connection")) {
      continue;
    }
    head += CleanField(n) + ": " + CleanField(v) + "\r\n";
  }
  return head;
}

std::string ConnWriter::ConnectionLine() const {
  return keep_alive_ ? "" : "Connection: close\r\n";
}

Error ConnWriter::Closed() const { return Error(ErrConnectionClosed); }

// Must not be called from the only thread that runs the executor: it would block the very thread
// that has to complete the write.
Result<> ConnWriter::Send(std::string_view a, std::string_view b, std::string_view c) {
  if (broken_) return Closed();
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  // Shared with the handler, which may still be releasing the mutex when this thread wakes and
  // returns.
  auto wait = std::make_shared<WriteWait>();
  auto conn = conn_;
  const auto deadline = deadline_;
  // The buffers stay valid: this thread waits below until the write has ended.
  asio::dispatch(conn->stream.get_executor(), [conn, wait, bufs, deadline] {
    // One absolute deadline covers the writer's whole reply, so it does not restart with each
    // piece.
    Deadline(conn->stream, deadline);
    asio::async_write(conn->stream, bufs, [wait](beast::error_code ec, std::size_t) {
      std::lock_guard lock(wait->mu);
      wait->ec = ec;
      wait->done = true;
      wait->cv.notify_all();
    });
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
  if (wait->ec) {
    // Part of the data may have gone out, so the stream cannot be resumed and later sends have to
    // fail.
    broken_ = true;
    return Error(ErrConnectionClosed, "http: connection closed: " + wait->ec.message());
  }
  return {};
}

}  // namespace kv::httpx::internal
