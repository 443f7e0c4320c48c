#pragma once

// Helpers shared by the server and the client: blocking calls over an io_context
// that only the calling task runs, so that every operation gets the deadlines of a
// beast::tcp_stream and other tasks can end it by posting to that io_context.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "internal/base/error.h"

namespace kv::httpx::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct OpResult {
  beast::error_code ec;
  std::size_t bytes = 0;
};

// Starts the asynchronous operation that `init` begins (it receives the completion
// handler) and runs `io` until the operation and everything posted meanwhile are
// done.
template <class Init>
OpResult RunOp(asio::io_context& io, Init&& init) {
  OpResult out;
  std::forward<Init>(init)([&out](beast::error_code ec, std::size_t n) {
    out.ec = ec;
    out.bytes = n;
  });
  io.restart();
  io.run();
  return out;
}

// The error for a failed socket or parser operation.
inline Error FromBeast(const beast::error_code& ec, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += ec.message();
  return Error(static_cast<std::error_code>(ec), std::move(text));
}

}  // namespace kv::httpx::internal
