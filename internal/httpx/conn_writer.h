#pragma once

// The connections of the HTTP server and the reply side of a request: the parts of
// server.cc that the reply writer shares with the connection loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "internal/httpx/server.h"

namespace kv::httpx::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

using Strand = asio::strand<asio::io_context::executor_type>;

// One connection. Its stream, its timer and the fields below are used only on its
// strand; `idle` is guarded by Server::State::mu.
struct Conn {
  explicit Conn(tcp::socket::rebind_executor<Strand>::other socket)
      : stream(std::move(socket)), wake(stream.get_executor()) {}
  beast::tcp_stream stream;
  // Ends the connection's wait for its handler.
  asio::steady_timer wake;
  SteadyClock::time_point accepted_at = SteadyClock::now();
  bool handler_done = false;
  bool reply_keep_alive = false;
  bool reply_broken = false;
  // Guarded by Server::State::mu.
  bool idle = false;
};

// Closes `conn`'s socket; called on its strand.
void CloseSocket(Conn& conn);

// Posts a close of `conn`'s socket to its strand.
void PostClose(const std::shared_ptr<Conn>& conn);

// Sets the stream's deadline for its next operations: `at`, or none.
void Deadline(beast::tcp_stream& stream, std::optional<SteadyClock::time_point> at);

// `from` + `d`; none when `d` is zero (no limit).
std::optional<SteadyClock::time_point> After(SteadyClock::time_point from,
                                             std::chrono::milliseconds d);

// The earlier of two deadlines, none counting as no limit.
std::optional<SteadyClock::time_point> Earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b);

// The reply side of one request, used by the handler on its worker thread: each
// write is handed to the connection's strand and waited for.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> conn, std::optional<SteadyClock::time_point> deadline, bool head,
             bool http11, bool keep_alive);

  Result<> Reply(int status, const Headers& headers, std::string_view body) override;
  Result<> Begin(int status, const Headers& headers,
                 std::optional<std::uint64_t> content_length) override;
  Result<> Write(ByteView data) override;
  Result<> Flush() override;
  Result<> Finish(const Headers& trailers) override;
  void Abort() override;
  bool started() const override { return started_; }

  bool finished() const { return finished_; }
  bool broken() const { return broken_; }
  bool keep_alive() const { return keep_alive_ && !broken_; }
  void set_keep_alive(bool v) { keep_alive_ = v; }

 private:
  std::string StatusLine(int status, const Headers& headers);
  std::string ConnectionLine() const;
  Error Closed() const;
  Result<> Send(std::string_view a, std::string_view b, std::string_view c = {});

  std::shared_ptr<Conn> conn_;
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

}  // namespace kv::httpx::internal
