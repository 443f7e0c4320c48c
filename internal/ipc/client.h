#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/ipc/messages.h"
#include "internal/platform/pipe/named_pipe.h"

// The client side of the service's pipe, used by the apps and by the
// browse-and-restore host. Holds no shared state: any number of calls may run at
// once.
namespace kv::ipc {

// A reply whose ipc_version is not 1.
inline constexpr Sentinel ErrVersionMismatch{"IPC version mismatch"};
// The call's stop was requested, or its deadline passed, while the pipe was busy.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// How often a busy pipe is tried again.
inline constexpr std::chrono::milliseconds kBusyRetry{10};

struct CallOptions {
  // The end of the call: the open gives up and reads and writes fail after it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The pipe facility; null means platform::SystemNamedPipes().
  platform::NamedPipes* pipes = nullptr;
  // Waits between tries of a busy pipe; null means SystemClock().
  Clock* clock = nullptr;
  std::string pipe_name = kPipeName;

  // Options whose deadline is `timeout` from now.
  static CallOptions Timeout(std::chrono::nanoseconds timeout) {
    CallOptions o;
    o.deadline = std::chrono::steady_clock::now() + timeout;
    return o;
  }
};

// Sends `request` with ipc_version 1 and reads the one reply. Opens the pipe at
// identification level; a request that carries a password (password or
// current_password) is only sent to a server that runs as LocalSystem. While
// every instance is busy the open is tried again every 10 ms until `stop` or the
// deadline (ErrCanceled, ErrDeadlineExceeded); any other open failure returns at
// once. Fails with the write's or the decoder's error, with ErrVersionMismatch
// for a reply whose ipc_version is not 1, and with an error of exactly the
// reply's text when its "error" is not empty. A reply with ok false and no error
// text is a success. When `reply` is given it receives what was decoded of the
// reply also on failure (empty when nothing was read).
Result<Response> Call(std::stop_token stop, Request request, const CallOptions& options = {},
                      Response* reply = nullptr);

}  // namespace kv::ipc
