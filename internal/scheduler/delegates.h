#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"

// The requests that the scheduler hands to operations built apart from the
// dispatcher (settings save, connection test, backup start, encryption status,
// browse-and-restore host, command test, schedule loop). Each is a function
// member; an unset one answers "Error" with kNotImplemented.
namespace kv::scheduler {

class Scheduler;

// The error text of a request whose operation is not part of this build.
inline constexpr char kNotImplemented[] = "not implemented";

// A request answered with the request context and the request.
using RequestFunc =
    std::function<ipc::Response(Scheduler&, const ipc::Context&, const ipc::Request&)>;

struct Delegates {
  RequestFunc save_settings;      // SaveSettings
  RequestFunc test_connection;    // TestConnection
  RequestFunc encryption_status;  // GetEncryptionStatus
  RequestFunc start_view_host;    // StartViewHost
  RequestFunc stop_view_host;     // StopViewHost
  RequestFunc test_command;       // TestCommand
  // The backup start once the command lock is held by the caller (Scheduler::Start
  // tries the lock): (scheduler, trigger, backup password).
  std::function<ipc::Response(Scheduler&, const std::string& trigger, const std::string& password)>
      start_backup;
  // Stops the browse-and-restore host; called with the view lock held.
  std::function<void(Scheduler&)> stop_view_host_locked;
  // The schedule loop; returns when `stop` is requested. Unset: no loop.
  std::function<void(Scheduler&, std::stop_token stop)> run_schedule;
};

}  // namespace kv::scheduler
