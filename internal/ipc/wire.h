#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/pipe/named_pipe.h"

namespace kv::ipc::internal {

// The most bytes one JSON value on the pipe may take.
inline constexpr std::size_t kMaxMessageBytes = 16 << 20;

// Reads exactly one JSON value's text from `conn`, reading no further than the
// chunk that holds its end; what follows is never looked at. Leading white space
// is skipped. Fails with ErrEOF ("EOF") when the stream ends before a value
// starts, ErrUnexpectedEOF ("unexpected EOF") when it ends inside one, "message
// too large" past kMaxMessageBytes, and with the read's own error (a deadline's
// ERROR_TIMEOUT) otherwise. The buffers it used are wiped: a request may hold a
// password.
Result<std::string> ReadJsonValue(platform::PipeConnection& conn,
                                  std::size_t limit = kMaxMessageBytes);

}  // namespace kv::ipc::internal
