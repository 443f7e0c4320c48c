/*
 * Turns HTTP requests about the scheduler into single requests over the service's pipe, and the
 * replies into JSON. The status, settings and destination handlers share Relay, which sends
 * through schedulerRequest and lets a small function pick the part of the reply to return.
 * schedulerTest makes its own call, because it needs the reply's Message when ok is false without
 * an error text, and schedulerRequest drops the reply in that case. The handlers answer 503 when
 * the call fails.
 */
#include "internal/spyglass/api/relay.h"

#include "internal/config/codec.h"
#include "internal/ipc/status.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/routes.h"

namespace kv::spyglass::api {

Result<ipc::Response> schedulerRequest(const HostState& host, const std::string& type) {
  ipc::Request request;
  request.IPCVersion = ipc::kIPCVersion;
  request.Type = type;
  auto reply = host.options.call_service(request, kRelayTimeout);
  // The error is rebuilt from its text, so callers can show it but cannot match on what kind of
  // error it was.
  if (!reply) return Error(reply.error().message());
  // A reply with ok false and an error text is still returned as a value; schedulerDestinationInfo
  // reads that text when the destination is absent.
  if (!reply->OK && reply->Error.empty()) return Error("");
  return reply;
}

Result<ipc::DestinationAccess> schedulerDestinationInfo(const HostState& host) {
  KV_ASSIGN_OR_RETURN(ipc::Response reply, schedulerRequest(host, "GetDestinationAccess"));
  if (!reply.Destination) return Error(reply.Error);
  return *reply.Destination;
}

namespace {

// Relays `type` and answers {key: what `pick` takes from the reply}, or 503.
template <class Pick>
void Relay(HostState& host, httpx::ResponseWriter& w, const std::string& type,
           const std::string& key, Pick pick) {
  auto reply = schedulerRequest(host, type);
  if (!reply) {
    errOut(w, 503, reply.error().message());
    return;
  }
  OrderedJson out = OrderedJson::object();
  // The pickers return JSON null for a part the reply lacks, so a 200 answer holds the key either
  // way.
  out[key] = pick(*reply);
  jsonOut(w, out);
}

}  // namespace

void scheduler(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  Relay(host, w, "GetStatus", "status", [](const ipc::Response& r) -> OrderedJson {
    return r.Status ? ipc::ToJson(*r.Status) : OrderedJson(nullptr);
  });
}

void schedulerSettings(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  Relay(host, w, "GetSettings", "settings", [](const ipc::Response& r) -> OrderedJson {
    return r.Settings ? config::ToJson(*r.Settings) : OrderedJson(nullptr);
  });
}

void schedulerDestination(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  Relay(host, w, "GetDestinationAccess", "destination", [](const ipc::Response& r) -> OrderedJson {
    return r.Destination ? ipc::ToJson(*r.Destination) : OrderedJson(nullptr);
  });
}

// A connection test carries its outcome in ok and message: a passed test answers
// {"result": {"ok": true, "message": ...}}; a failed one 503 with the message when
// the reply has no error text.
void schedulerTest(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  ipc::Request request;
  request.IPCVersion = ipc::kIPCVersion;
  request.Type = "TestConnection";
  auto reply = host.options.call_service(request, kRelayTimeout);
  if (!reply) {
    errOut(w, 503, reply.error().message());
    return;
  }
  if (!reply->OK) {
    errOut(w, 503, reply->Error.empty() ? reply->Message : reply->Error);
    return;
  }
  OrderedJson result = OrderedJson::object();
  result["ok"] = true;
  result["message"] = reply->Message;
  OrderedJson out = OrderedJson::object();
  out["result"] = std::move(result);
  jsonOut(w, out);
}

}  // namespace kv::spyglass::api
