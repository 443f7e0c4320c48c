// POST /api/verify/generation, GET /api/jobs, the job routes, and the garbage
// collection and deletion routes.

#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/maintenance.h"
#include "internal/spyglass/api/restore_routes.h"

namespace kv::spyglass::api {

namespace {

constexpr std::string_view kJobsPrefix = "/api/jobs/";
constexpr std::string_view kCancelSuffix = "/cancel";

// Turns the outcome of an operation into the HTTP answer: the body counts only with status 200,
// the error text only with another status.
void reply(httpx::ResponseWriter& w, const RouteReply& r) {
  if (r.status == 200) {
    jsonOut(w, r.body);
  } else {
    errOut(w, r.status, r.error);
  }
}

// Copies root, mode and session token under one shared lock, so the three belong to the same
// moment. The lock ends with the return, and the operation then works on the copy without holding
// `host.mu`.
MaintenanceContext contextOf(const HostState& host) {
  std::shared_lock lock(host.mu);
  return MaintenanceContext{host.reader.Root, host.access.Mode == exploreraccess::ModeAdmin,
                            host.token};
}

}  // namespace

void verifyGeneration(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  auto body = decode(req);
  if (!body) {
    errOut(w, 400, body.error().message());
    return;
  }
  std::string machine;
  std::string generation;
  // Both reads run while the list is built, before the loop starts. When both fields are bad, the
  // answer carries the error for `machine`.
  for (Result<> read :
       {ReadField(*body, "machine", machine), ReadField(*body, "generation", generation)}) {
    if (!read) {
      errOut(w, 400, read.error().message());
      return;
    }
  }
  ReaderSnapshot snap(host);
  bool allowed;
  {
    std::shared_lock lock(host.mu);
    allowed = !machine.empty() && machine == host.unlocked_machine &&
              host.access.CanAccessMachine(machine);
  }
  // The snapshot was taken outside the lock above, so another machine may have been unlocked in
  // between. The job runs on the snapshot's reader, hence that one must belong to `machine` too.
  // An empty generation gets the same 403.
  if (!allowed || generation.empty() || snap.unlocked_machine != machine) {
    errOut(w, 403, kVerifyNotAllowed);
    return;
  }
  reply(w, startVerification(host.jobs, snap.reader, machine, generation));
}

void jobsList(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  OrderedJson list = OrderedJson::array();
  for (const auto& job : host.jobs.List()) list.push_back(ToJson(job));
  OrderedJson out = OrderedJson::object();
  out["jobs"] = std::move(list);
  jsonOut(w, out);
}

void jobRoute(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  // Needs a path at least as long as the prefix, since `substr` throws beyond the end.
  // "/api/jobs/C1/cancel" leaves "C1/cancel", which is cut to "C1" below.
  std::string id = req.path.substr(kJobsPrefix.size());
  const bool cancel = id.size() >= kCancelSuffix.size() && id.ends_with(kCancelSuffix);
  if (cancel) id.resize(id.size() - kCancelSuffix.size());
  if (cancel) {
    if (!host.jobs.Cancel(id)) {
      errOut(w, 404, kNothingThere);
      return;
    }
    jsonOut(w, {{"ok", true}});
    return;
  }
  auto job = host.jobs.Get(id);
  if (!job) {
    errOut(w, 404, kNothingThere);
    return;
  }
  jsonOut(w, ToJson(*job));
}

void preflight(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  reply(w, gcPreflight(contextOf(host), host.confirmations));
}

void execute(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  const MaintenanceContext ctx = contextOf(host);
  // Outside the administrative mode the request is not decoded; a null value stands in, and
  // `gcExecute` answers 403 even for a malformed body.
  Result<JsonValue> body = ctx.admin ? decode(req) : Result<JsonValue>(JsonValue());
  RouteReply r = gcExecute(ctx, body, host.confirmations, host.maintenance_mu);
  if (r.status == 200) invalidateBrowseCaches(host);
  reply(w, r);
}

void deletePreflight(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  auto body = decode(req);
  if (!body) {
    errOut(w, 400, body.error().message());
    return;
  }
  // The operation shares its name with this handler; the argument types pick the overload that
  // returns a RouteReply.
  reply(w, api::deletePreflight(contextOf(host), *body, host.confirmations));
}

void deleteExecute(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  auto body = decode(req);
  if (!body) {
    errOut(w, 400, body.error().message());
    return;
  }
  RouteReply r =
      api::deleteExecute(contextOf(host), *body, host.confirmations, host.maintenance_mu);
  // Done before the reply is written, so a client that lists again on receiving it does not race
  // with the invalidation.
  if (r.status == 200) invalidateBrowseCaches(host);
  reply(w, r);
}

}  // namespace kv::spyglass::api
