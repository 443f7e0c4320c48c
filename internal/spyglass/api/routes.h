#pragma once

// The route table of the host and the handlers it names. Each handler file adds its
// handlers here and its rows to the table in routes.cc.

#include <string_view>

#include "internal/httpx/gate.h"
#include "internal/httpx/server.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

using RouteFunc = void (*)(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// A row of the host's table. A null handler stands for a route that this build does
// not serve yet: the gate knows its method, the router answers it as not found.
using Route = httpx::Route<RouteFunc>;

// The host's routes: the exact ones, and "/api/jobs/" and more (POST when the path
// ends in "/cancel", else GET).
const httpx::RouteTable<RouteFunc>& Routes();

// Every exact route of the host, in table order.
const std::vector<Route>& RouteTable();

// Core routes.
void bootstrap(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void connect(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void connectScheduler(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void disconnect(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void shutdownHandler(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void health(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void fsExists(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// Relays to the service.
void scheduler(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void schedulerSettings(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void schedulerDestination(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void schedulerTest(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// Catalog browsing and machine unlock.
void machines(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void unlock(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void generations(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void generation(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void entries(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// Partition images.
void images(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void imageEntries(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// File preview.
void preview(HostState&, const httpx::Request&, httpx::ResponseWriter&);

}  // namespace kv::spyglass::api
