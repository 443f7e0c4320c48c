/*
 * Carries one request over a new pipe connection and turns the answer into a Response or an error.
 * Call opens the pipe through Open, writes the request as one line of JSON, reads one JSON value
 * back, and only then judges its version and error text. Each call has its own connection, closed
 * on every way out.
 */
#include "internal/ipc/client.h"

#include <memory>

#include "internal/base/json.h"
#include "internal/base/scope_exit.h"
#include "internal/base/wipe.h"
#include "internal/ipc/wire.h"
#include "internal/platform/core/win32.h"

namespace kv::ipc {
namespace {

Result<std::unique_ptr<platform::PipeConnection>> Open(std::stop_token stop,
                                                       const platform::PipeDialOptions& dial,
                                                       const CallOptions& options) {
  platform::NamedPipes& pipes = options.pipes ? *options.pipes : platform::SystemNamedPipes();
  Clock& clock = options.clock ? *options.clock : SystemClock();
  // Stop and deadline are checked before each dial, so a call that is already over never touches
  // the pipe. Only a busy pipe loops; success and other errors return at once.
  for (;;) {
    if (stop.stop_requested()) return Error(ErrCanceled);
    if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
      return Error(ErrDeadlineExceeded);
    }
    auto conn = pipes.Dial(options.pipe_name, dial);
    if (conn || platform::Win32CodeOf(conn.error()) != platform::ERROR_PIPE_BUSY) return conn;
    if (!clock.Sleep(kBusyRetry, stop)) return Error(ErrCanceled);
  }
}

}  // namespace

Result<Response> Call(std::stop_token stop, Request request, const CallOptions& options,
                      Response* reply) {
  // Runs on every return, early failures included, and clears this call's own copy of the
  // passwords.
  ScopeExit wipe_request{[&] {
    Wipe(request.Password);
    Wipe(request.CurrentPassword);
  }};
  Response response;
  // The exit for failures before the reply is fully decoded. It overwrites the caller's `reply`
  // even when nothing was read, so no old content stays there.
  auto give = [&](Error e) -> Result<Response> {
    if (reply) *reply = response;
    return e;
  };

  request.IPCVersion = kIPCVersion;
  platform::PipeDialOptions dial;
  dial.identification_level = true;
  dial.require_local_system_server = !request.Password.empty() || !request.CurrentPassword.empty();
  auto conn = Open(stop, dial, options);
  if (!conn) return give(conn.error());
  ScopeExit close_on_exit{[&c = **conn] { c.Close(); }};
  if (options.deadline) (*conn)->SetDeadline(*options.deadline);

  std::string text = JsonCompact(ToJson(request)) + "\n";
  auto written =
      (*conn)->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  Wipe(text);
  // A service that refuses a client answers without reading its request and
  // closes: the answer may already wait although the request could not be sent.
  const bool refused_early =
      !written && (platform::Win32CodeOf(written.error()) == platform::ERROR_NO_DATA ||
                   platform::Win32CodeOf(written.error()) == platform::ERROR_BROKEN_PIPE);
  if (!written && !refused_early) return give(written.error());

  auto value = internal::ReadJsonValue(**conn);
  // If the write had failed and no answer was waiting either, the write's error is the one to
  // report.
  if (!value) return give(refused_early ? written.error() : value.error());
  auto parsed = ParseJson(*value);
  if (!parsed) return give(parsed.error());
  if (auto r = FromJson(*parsed, response); !r) return give(r.error());

  if (reply) *reply = response;
  // Checked before the error text: a reply of another version gives ErrVersionMismatch even if it
  // also carries an error.
  if (response.IPCVersion != kIPCVersion) return Error(ErrVersionMismatch);
  if (!response.Error.empty()) return Error(response.Error);
  return response;
}

}  // namespace kv::ipc
