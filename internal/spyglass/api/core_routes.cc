// The connect routes, bootstrap, health and the small fixed routes.

#include "internal/base/json_record.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/spyglass/api/attach.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/relay.h"
#include "internal/spyglass/api/routes.h"

namespace kv::spyglass::api {

namespace {

// The decoded fields of a connect request. The destructor wipes the password, which covers each
// early return in connect.
struct ConnectRequest {
  std::string Path, ID, Domain, Password;
  ~ConnectRequest() { Wipe(Password); }
};

Result<> DecodeConnect(const httpx::Request& req, ConnectRequest& out) {
  KV_ASSIGN_OR_RETURN(JsonValue body, decode(req));
  // Declared after body and so destroyed first, while the parsed JSON it guards still exists.
  JsonWipeGuard guard(body);
  // A body that is not an object reads as an empty request.
  static const json::Record<ConnectRequest>& record = *new json::Record<ConnectRequest>({
      json::Member("path", &ConnectRequest::Path),
      json::Member("id", &ConnectRequest::ID),
      json::Member("domain", &ConnectRequest::Domain),
      json::Member("password", &ConnectRequest::Password),
  });
  return record.DecodeMembers(body, out);
}

}  // namespace

void bootstrap(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  OrderedJson out = OrderedJson::object();
  {
    // One shared lock covers all the reads, so path, mode and token belong to the same session
    // state. It is released before the reply is written.
    std::shared_lock lock(host.mu);
    out["version"] = 1;
    out["repository"] = host.root;
    // Derived from the attached path and not from root, so a remembered repository can be shown
    // while connected is false.
    out["connected"] = !host.access.Path.empty();
    out["mode"] = host.access.Mode;
    out["machine"] = host.machine;
    out["token"] = host.token;
    OrderedJson caps = OrderedJson::object();
    caps["catalog"] = true;
    caps["preview"] = true;
    caps["restore"] = true;
    caps["partition_browse"] = true;
    caps["scheduler_connect"] = true;
    caps["garbage_collect"] = host.access.CanGarbageCollect();
    out["capabilities"] = std::move(caps);
  }
  jsonOut(w, out);
}

// Checks run from cheap to costly: decoding, blank path, permission, then the connection itself. A
// refused path is therefore turned away before anything is opened.
void connect(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  ConnectRequest in;
  if (auto r = DecodeConnect(req, in); !r) {
    errOut(w, 400, r.error().message());
    return;
  }
  if (TrimSpace(in.Path).empty()) {
    errOut(w, 400, "repository path is required");
    return;
  }
  if (!mayAttachPath(host, in.Path)) {
    errOut(w, 403, kOtherRepositoryNeedsAdmin);
    return;
  }
  auto conn = openConnection(host, in.Path, in.Domain, in.ID, in.Password);
  if (!conn) {
    errOut(w, 400, conn.error().message());
    return;
  }
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  // Taken after the attach, so the reply carries the new token, which the client needs for its
  // next requests.
  std::shared_lock lock(host.mu);
  out["mode"] = host.access.Mode;
  out["token"] = host.token;
  lock.unlock();
  jsonOut(w, out);
}

// Attaches the destination that the scheduler service reports. A failure to get it from the
// service is a 503; a blank destination or a failed attach is a 400.
void connectScheduler(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  auto dest = schedulerDestinationInfo(host);
  if (!dest) {
    errOut(w, 503, dest.error().message());
    return;
  }
  if (TrimSpace(dest->Path).empty()) {
    errOut(w, 400, "scheduler destination is empty");
    return;
  }
  if (auto r = AttachRepository(host, dest->Path); !r) {
    errOut(w, 400, r.error().message());
    return;
  }
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  {
    std::shared_lock lock(host.mu);
    out["mode"] = host.access.Mode;
    out["token"] = host.token;
  }
  OrderedJson d = OrderedJson::object();
  d["backend"] = dest->Backend;
  d["path"] = dest->Path;
  // Domain and username appear only when set, and the reply has no member for a password.
  if (!dest->Domain.empty()) d["domain"] = dest->Domain;
  if (!dest->Username.empty()) d["username"] = dest->Username;
  out["destination"] = std::move(d);
  jsonOut(w, out);
}

// Drops the attached repository: its path, mode, unlocked keys and SMB session.
// The session token stays, so that the client that holds it can attach again; the
// host would otherwise answer nothing but 403 until it is restarted.
void disconnect(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  invalidateBrowseCaches(host);
  {
    std::lock_guard lock(host.mu);
    // Ends the SMB session, then clears the callback so that a second disconnect cannot run it
    // again.
    if (host.smb_disconnect) host.smb_disconnect();
    host.smb_disconnect = nullptr;
    host.access = {};
    host.root.clear();
    host.unlocked_machine.clear();
    // Must come before the reader is replaced, while its keys are still there to wipe. The caller
    // holds host.mu, as it does here.
    host.WipeReaderKeysLocked();
    host.reader = {};
  }
  jsonOut(w, {{"ok", true}});
}

// Acknowledges the request and changes nothing; the session goes on.
void shutdownHandler(HostState&, const httpx::Request&, httpx::ResponseWriter& w) {
  jsonOut(w, {{"ok", true}});
}

void health(HostState&, const httpx::Request&, httpx::ResponseWriter& w) {
  jsonOut(w, {{"ok", true}});
}

// Refuses without looking at the path, so the reply reveals nothing about what exists on disk.
void fsExists(HostState&, const httpx::Request&, httpx::ResponseWriter& w) {
  errOut(w, 403, "パスの確認はSpyglassで行います");
}

}  // namespace kv::spyglass::api
