/*
 * Holds the table that maps methods and paths to handlers, and a filtered copy of it. Routes
 * builds the table on first use and returns the same object from then on; RouteTable derives its
 * list from those rows, so a new exact route needs only one entry. Both are function-local
 * statics, whose construction C++ makes thread-safe.
 */
#include "internal/spyglass/api/routes.h"

#include "internal/spyglass/api/restore_routes.h"

namespace kv::spyglass::api {

const httpx::RouteTable<RouteFunc>& Routes() {
  // Server::Handler uses a pointer to a row while it answers a request, so the table must stay in
  // place and unchanged once built.
  static const httpx::RouteTable<RouteFunc> kTable = {
      {"GET", "/api/bootstrap", &bootstrap},
      {"POST", "/api/connect", &connect},
      {"POST", "/api/connect/scheduler", &connectScheduler},
      {"POST", "/api/disconnect", &disconnect},
      {"POST", "/api/shutdown", &shutdownHandler},
      {"GET", "/api/scheduler/status", &scheduler},
      {"GET", "/api/scheduler/settings", &schedulerSettings},
      {"GET", "/api/scheduler/destination", &schedulerDestination},
      {"POST", "/api/scheduler/test", &schedulerTest},
      {"GET", "/api/fs/exists", &fsExists},
      {"GET", "/healthz", &health},
      {"GET", "/api/machines", &machines},
      {"POST", "/api/unlock", &unlock},
      {"GET", "/api/generations", &generations},
      {"GET", "/api/generation", &generation},
      {"GET", "/api/entries", &entries},
      {"POST", "/api/restore/preflight", &restorePreflight},
      {"POST", "/api/copy", &copy},
      {"POST", "/api/image/restore/preflight", &imageRestorePreflight},
      {"POST", "/api/image/copy", &imageCopy},
      {"GET", "/api/images", &images},
      {"GET", "/api/image/entries", &imageEntries},
      {"GET", "/api/preview", &preview},
      {"POST", "/api/verify/generation", &verifyGeneration},
      {"GET", "/api/jobs", &jobsList},
      {"POST", "/api/admin/preflight", &preflight},
      {"POST", "/api/admin/execute", &execute},
      {"POST", "/api/admin/delete/preflight", &deletePreflight},
      {"POST", "/api/admin/delete/execute", &deleteExecute},
      // GET /api/jobs/<id> and POST /api/jobs/<id>/cancel are the job routes.
      {"POST", "/api/jobs/", &jobRoute, true, "/cancel"},
      {"GET", "/api/jobs/", &jobRoute, true},
  };
  return kTable;
}

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> kExact = [] {
    std::vector<Route> out;
    for (const auto& r : Routes().rows()) {
      // The two "/api/jobs/" rows have prefix set and are left out: each stands for many paths,
      // such as /api/jobs/7 for GET and /api/jobs/7/cancel for POST.
      if (!r.prefix) out.push_back(r);
    }
    return out;
  }();
  return kExact;
}

}  // namespace kv::spyglass::api
