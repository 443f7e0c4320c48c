/*
 * Sends helm's requests through ipc::Call. Both call and the function from SystemPipe go through
 * callTimeout, so the deadline is set in one place.
 */
#include "cmd/helm/pipe.h"

#include <utility>

#include "internal/ipc/client.h"

namespace kv::helm {

Result<ipc::Response> callTimeout(std::chrono::milliseconds timeout, ipc::Request request) {
  return ipc::Call({}, std::move(request), ipc::CallOptions::Timeout(timeout));
}

Result<ipc::Response> call(ipc::Request request) {
  return callTimeout(kDefaultCallTimeout, std::move(request));
}

PipeCaller SystemPipe() {
  // PipeCaller takes the request first, callTimeout the time-out first.
  return [](ipc::Request request, std::chrono::milliseconds timeout) {
    return callTimeout(timeout, std::move(request));
  };
}

ipc::Request RequestOf(std::string type) {
  ipc::Request r;
  r.Type = std::move(type);
  return r;
}

}  // namespace kv::helm
