#pragma once

// Requests that the host relays to the service's own pipe.

#include <string>

#include "internal/base/error.h"
#include "internal/ipc/messages.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

// The time-out of each relayed request.
inline constexpr std::chrono::seconds kRelayTimeout{5};

// One pipe request of `type` alone. A failed call fails with its text; a reply with
// ok false and no error text fails with an empty text.
Result<ipc::Response> schedulerRequest(const HostState& host, const std::string& type);

// The service's destination (GetDestinationAccess); a reply without a destination
// fails with the reply's error text.
Result<ipc::DestinationAccess> schedulerDestinationInfo(const HostState& host);

}  // namespace kv::spyglass::api
