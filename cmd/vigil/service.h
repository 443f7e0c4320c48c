#pragma once

#include <stop_token>
#include <string_view>

#include "internal/base/error.h"

// The life of the backup service vigil, shared by the console and the service
// manager's entry.
namespace kv::vigil {

// The service's name for the service manager and the console title.
inline constexpr char kServiceName[] = "KelvoraScheduler";

// The start-up sequence and the service's whole life: resolves the data directory,
// reads the log level from settings.json ("info" when it cannot be loaded), opens
// the service log "vigil" (running without one when that fails), builds the
// scheduler, logs "scheduler started", starts the schedule task and serves the
// pipe until `stop` is requested. Then it stops the schedule task and the
// browse-and-restore host and closes the log. Returns the scheduler's start-up
// error or what serving returned. A running backup is neither cancelled nor
// awaited.
Result<> Run(std::stop_token stop);

// Whether the process was started by the service manager with the readiness
// protocol: NOTIFY_SOCKET is set and not empty.
bool UnderServiceManager();

// Sends `state` ("READY=1", "STOPPING=1", ...) as one datagram to the socket that
// NOTIFY_SOCKET names: a path, or an abstract name when it starts with "@".
// Does nothing when the variable is unset or empty.
Result<> Notify(std::string_view state);

}  // namespace kv::vigil
