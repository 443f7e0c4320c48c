#pragma once

// The restore and maintenance routes of the host.

#include "internal/httpx/server.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

// Restores: preflights that issue single-use restore tokens, and copies that
// stream the restore.
void restorePreflight(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void copy(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void imageRestorePreflight(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void imageCopy(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// Verification jobs and the job registry ("/api/jobs/<id>" and
// "/api/jobs/<id>/cancel" both go to jobRoute).
void verifyGeneration(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void jobsList(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void jobRoute(HostState&, const httpx::Request&, httpx::ResponseWriter&);

// Garbage collection and deletion, each behind the confirmation of its preflight.
void preflight(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void execute(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void deletePreflight(HostState&, const httpx::Request&, httpx::ResponseWriter&);
void deleteExecute(HostState&, const httpx::Request&, httpx::ResponseWriter&);

}  // namespace kv::spyglass::api
