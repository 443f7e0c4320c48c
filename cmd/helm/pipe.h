#pragma once

#include <chrono>
#include <functional>

#include "internal/base/error.h"
#include "internal/ipc/messages.h"

namespace kv::helm {

// The time-out of a pipe request unless its route says otherwise.
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};

// Sends one pipe request and waits for its reply under a time-out that starts now.
// A pipe failure, a time-out, a reply of another protocol version and a reply whose
// "error" is not empty are errors (for the latter, of exactly the service's text).
using PipeCaller =
    std::function<Result<ipc::Response>(ipc::Request request, std::chrono::milliseconds timeout)>;

// The request over the service's pipe with a deadline `timeout` from now.
Result<ipc::Response> callTimeout(std::chrono::milliseconds timeout, ipc::Request request);

// callTimeout with 30 s.
Result<ipc::Response> call(ipc::Request request);

// callTimeout as a PipeCaller.
PipeCaller SystemPipe();

// A request of `type` and nothing else.
ipc::Request RequestOf(std::string type);

}  // namespace kv::helm
