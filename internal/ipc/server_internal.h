#pragma once

#include <chrono>
#include <stop_token>

#include "internal/base/error.h"
#include "internal/ipc/server.h"
#include "internal/platform/pipe/named_pipe.h"

namespace kv::ipc::internal {

// Serves one connection: sets its deadline to now + kConnectionDeadline,
// authorizes the client (nothing is read from one that is not admitted), then
// ServeAuthorized.
void ServeConn(std::stop_token stop, platform::PipeConnection& conn, Handler& handler,
               std::chrono::steady_clock::time_point now);

// Serves one connection of an admitted client: reads one request of at most
// kMaxRequestBytes, checks the version and the allow-set, calls `handler`, writes
// the reply and a newline, and closes the connection. Each refusal is answered
// with an "Error" reply of its own text.
struct ClientIdentity {
  bool privileged = false;  // an Administrator or LocalSystem
  std::uint32_t uid = 0;    // the client's account
};
void ServeAuthorized(std::stop_token stop, platform::PipeConnection& conn, Handler& handler,
                     const ClientIdentity& client);

// Whether the client of `conn` is admitted (an interactive user, an Administrator
// or LocalSystem) and, if so, who it is. Impersonates the client for the queries
// and reverts on every way out.
Result<ClientIdentity> AuthorizePipeClient(platform::PipeConnection& conn);

// Whether `token` holds the well-known group `sid` enabled.
Result<bool> TokenInWellKnownGroup(platform::AccessToken& token, platform::WellKnownSid sid);

}  // namespace kv::ipc::internal
