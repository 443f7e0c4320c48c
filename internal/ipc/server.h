#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ipc/messages.h"
#include "internal/platform/pipe/named_pipe.h"

// The service side of the pipe: one request and one reply per connection.
namespace kv::ipc {

// How long a connection may take, from accept to the reply written.
inline constexpr std::chrono::seconds kConnectionDeadline{120};

// What a handler learns of the request besides its content: the server's stop
// (requested when the service stops), whether the client is privileged
// (LocalSystem or an elevated Administrator) and the client's account (its uid).
// A context that did not come from the server carries neither.
struct Context {
  std::stop_token stop;
  std::optional<bool> privileged;
  std::optional<std::uint32_t> uid;
};

// True when the context carries the privileged flag and it is set.
bool CanManageCommands(const Context& ctx);

// The request dispatcher. Handle is called concurrently from the threads that
// serve connections and must be safe for that; the server sets ipc_version 1 on what it
// returns.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response Handle(const Context& ctx, const Request& request) = 0;
};

// Whether request type `type` is open to every admitted client: every type the
// dispatcher knows except TestCommand (fourteen types).
bool IsUnprivilegedRequestType(std::string_view type);

struct ServerOptions {
  // The pipe facility; null means platform::SystemNamedPipes().
  platform::NamedPipes* pipes = nullptr;
  // The clock of connection deadlines; null means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The most bytes a request may take; a larger one is refused unread past this.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
// Connections served at once, separately for privileged clients and for each
// account of the other clients, so that no user's load keeps another user out;
// beyond that, up to kMaxWaitingConnections of each wait for a free place and
// any further one is refused with "IPC server busy".
inline constexpr std::size_t kMaxServingConnections = 16;
inline constexpr std::size_t kMaxWaitingConnections = 64;
// How long a refusal may take to write.
inline constexpr std::chrono::seconds kRefusalWriteTime{1};

// Creates the service's pipe and serves it until `stop` is requested. Each client
// is authorized as it is accepted, before anything is read from it: one that is
// not admitted is answered "IPC access denied" at once; the others are served
// within the limits above, one thread per connection served. Fails at once when
// the pipe cannot be created; returns no error after a stop, else the error that
// ended accepting. On a stop, reads and writes in progress are aborted and the
// waiting connections closed; it returns once the handlers still running (which
// see the stop) have returned.
Result<> ListenAndServe(std::stop_token stop, Handler& handler, const ServerOptions& options = {});

}  // namespace kv::ipc
