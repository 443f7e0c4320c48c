/*
 * Starts verification jobs and carries out garbage collection and deletion, each of the latter two
 * in a preflight and an execute step. The preflight reports what would be affected and issues a
 * confirmation bound to the operation, the repository root and the session. The execute step takes
 * that confirmation back, compares it with the current context, and only then locks the
 * maintenance mutex and changes the repository. Passwords and keys needed on the way are wiped on
 * success and failure alike.
 */
#include "internal/spyglass/api/maintenance.h"

#include "internal/base/json_record.h"
#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/generation_listing.h"
#include "internal/retention/delete_generation.h"

namespace kv::spyglass::api {

namespace {

// Uses the local offset in force at t itself, so a time across a clock change gets its own offset.
std::string localRFC3339(Time t) {
  return FormatRFC3339NanoOffset(t, t.Local().utc_offset_seconds);
}

OrderedJson stringList(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// The expiry instant itself still counts as valid. An empty root or session never matches;
// otherwise a confirmation issued without a session would fit any later request without one.
bool boundHere(const adminOperation& op, const MaintenanceContext& ctx, Time now) {
  return now <= op.Expires && !ctx.root.empty() && op.Repository == ctx.root &&
         !ctx.session.empty() && op.Session == ctx.session;
}

struct DeleteRequest {
  std::string Scope;
  std::string Machine;
  std::string Generation;
  std::string Confirmation;
};

// A body that is not an object reads as an empty request.
Result<DeleteRequest> readDeleteRequest(const JsonValue& body) {
  // Built on the first call and deliberately never freed, so it cannot be destroyed at exit while
  // another thread still decodes with it.
  static const json::Record<DeleteRequest>& record = *new json::Record<DeleteRequest>({
      json::Member("scope", &DeleteRequest::Scope),
      json::Member("machine", &DeleteRequest::Machine),
      json::Member("generation", &DeleteRequest::Generation),
      json::Member("confirmation", &DeleteRequest::Confirmation),
  });
  DeleteRequest r;
  KV_TRY(record.DecodeMembers(body, r));
  return r;
}

void wipeReader(repository::Reader& reader) {
  Wipe(reader.ObjectKey);
  Wipe(reader.MetadataKey);
}

}  // namespace

RouteReply startVerification(JobRegistry& jobs, const repository::Reader& reader,
                             const std::string& machine, const std::string& generation) {
  // Checked before the job is created, so an unknown generation is answered with 404 at once and
  // does not turn up later as a failed job.
  if (auto found = reader.FindGeneration(machine, generation); !found) {
    return RouteReply::Fail(404, found.error().message());
  }
  const std::string current = "PC " + machine + " / 世代 " + generation;
  // The task works on its own copy of the reader, keys included, because the request that started
  // it ends long before. The lambda is mutable so that it can wipe that copy.
  auto id = jobs.StartVerify(
      current, [reader = repository::Reader(reader), machine, generation](
                   std::stop_token stop, const retention::VerifyProgress& progress) mutable {
        retention::VerifyResult result = retention::VerifyGenerationReaderWithProgressContext(
            stop, reader, machine, generation, std::string(retention::kVerifyModeFull), progress);
        // Wipes only the task's copy of the keys; the caller's reader keeps its own.
        wipeReader(reader);
        return result;
      });
  if (!id) return RouteReply::Fail(500, id.error().message());
  OrderedJson body = OrderedJson::object();
  body["id"] = *id;
  return RouteReply{200, std::move(body), {}};
}

RouteReply gcPreflight(const MaintenanceContext& ctx, AdminConfirmations& confirmations) {
  // Listing the machines needs no keys, so the preflight works while everything is locked.
  repository::Reader keyless{ctx.root, {}, {}};
  auto machines = keyless.Machines();
  if (!machines) return RouteReply::Fail(500, machines.error().message());
  std::vector<std::string> encrypted;
  std::int64_t generations = 0;
  for (const auto& m : *machines) {
    // The generations that a collection keeps: committed and not deleted.
    if (auto listed = repository::ListGenerationListings(ctx.root, m)) {
      // A machine whose listing fails adds nothing to the count and does not fail the preflight.
      generations += static_cast<std::int64_t>(listed->size());
    }
    // Only a slot that loads and requires a password puts the machine on this list; one that
    // cannot be read is left out.
    if (auto slot = repocrypto::Load(ctx.root, m); slot && slot->RequiresPassword()) {
      encrypted.push_back(m);
    }
  }
  std::string token;
  Time expires;
  // Other users still get the figures, but with an empty confirmation, so they have nothing to
  // execute with.
  if (ctx.admin) {
    auto issued = confirmations.Issue(adminOperation{"gc", "", "", ctx.root, ctx.session, {}});
    if (!issued) return RouteReply::Fail(500, issued.error().message());
    token = issued->first;
    expires = issued->second.Expires;
  }
  OrderedJson body = OrderedJson::object();
  body["allowed"] = ctx.admin;
  body["mode"] = ctx.admin ? "admin" : "user";
  body["machines"] = machines->size();
  body["machine_ids"] = stringList(*machines);
  body["encrypted_machines"] = stringList(encrypted);
  body["generations"] = generations;
  body["confirmation"] = token;
  // Without a confirmation there is no expiry, so the zero time is written and the field keeps its
  // type.
  body["expires_at"] = ctx.admin ? localRFC3339(expires) : FormatRFC3339Nano(Time{});
  body["auto_disposable_temp"] = ctx.admin;
  body["unused_requires_unlock"] = !encrypted.empty();
  return RouteReply{200, std::move(body), {}};
}

// Runs on the early error returns of unlockReadersForGC too, so readers unlocked before the
// failing machine do not leave their keys in memory.
GcReaders::~GcReaders() {
  for (auto& [machine, reader] : readers) wipeReader(reader);
}

// Returns a reader for every machine or none at all: the first slot that cannot be loaded or
// unlocked ends it with an error. A collection working with only some of the machines could not
// tell what the others still use.
Result<GcReaders> unlockReadersForGC(const std::string& root,
                                     const std::map<std::string, std::string>& passwords) {
  repository::Reader keyless{root, {}, {}};
  KV_ASSIGN_OR_RETURN(std::vector<std::string> machines, keyless.Machines());
  GcReaders out;
  for (const auto& m : machines) {
    auto slot = repocrypto::Load(root, m);
    if (!slot) {
      if (Is(slot.error(), repocrypto::ErrNoKeySlot)) {
        // A machine without a key slot still goes into the map, with a reader that has no keys.
        out.readers[m] = repository::Reader{root, {}, {}};
        continue;
      }
      return slot.error();
    }
    // Stays empty for a slot that needs no password, even if the request sent one for that
    // machine.
    std::string_view password;
    if (slot->RequiresPassword()) {
      auto it = passwords.find(m);
      if (it == passwords.end() || TrimSpace(it->second).empty()) {
        return Error("PC " + m + " のバックアップパスワードが必要です");
      }
      password = it->second;
    }
    auto keys = slot->Unlock(password);
    if (!keys) return Error("PC " + m + ": " + keys.error().message(), keys.error());
    repocrypto::Key32 object = repocrypto::ObjectKey(keys->Repository);
    repocrypto::Key32 metadata = repocrypto::MetadataKey(keys->Machine);
    // The keys are copied into the reader before the local arrays are wiped, so this order must
    // stay.
    repository::Reader reader{root, Bytes(object.begin(), object.end()),
                              Bytes(metadata.begin(), metadata.end())};
    Wipe(object);
    Wipe(metadata);
    keys->Wipe();
    out.readers[m] = std::move(reader);
  }
  return out;
}

RouteReply gcExecute(const MaintenanceContext& ctx, Result<JsonValue>& body,
                     AdminConfirmations& confirmations, std::mutex& maintenance_mu) {
  // Registered ahead of the first return, so the passwords inside the body are wiped even when the
  // caller is refused. A body that failed to parse holds no value to wipe.
  ScopeExit wipe_body{[&] {
    if (body) body->Wipe();
  }};
  // Comes before the body's own error, so a caller who is not an administrator gets 403 even for a
  // malformed body.
  if (!ctx.admin) return RouteReply::Fail(403, kAdminRequired);
  if (!body) return RouteReply::Fail(400, body.error().message());
  bool disposable_temp = false;
  bool unused = false;
  std::string confirmation;
  std::map<std::string, std::string> passwords;
  ScopeExit wipe_passwords{[&] {
    for (auto& [m, pw] : passwords) Wipe(pw);
  }};
  // All three fields are read while the list is built; the loop then reports the first failure in
  // this order.
  for (Result<> read :
       {ReadField(*body, "disposable_temp", disposable_temp), ReadField(*body, "unused", unused),
        ReadField(*body, "confirmation", confirmation)}) {
    if (!read) return RouteReply::Fail(400, read.error().message());
  }
  // A missing or null "unlocks" means no passwords; any other value must be an array.
  if (const JsonValue* unlocks = body->Find("unlocks"); unlocks && !unlocks->is_null()) {
    if (!unlocks->is_array()) return RouteReply::Fail(400, "unlocks: not an array");
    for (const auto& u : unlocks->items()) {
      std::string machine;
      std::string password;
      for (Result<> one : {ReadField(u, "machine", machine), ReadField(u, "password", password)}) {
        if (!one) {
          // This string is not in the map yet, so the guard above does not cover it.
          Wipe(password);
          return RouteReply::Fail(400, one.error().message());
        }
      }
      // Trimming makes " m1 " and "m1" the same machine. The later entry wins, and the earlier
      // password is wiped before it is overwritten. An entry with a blank machine name is ignored.
      std::string key(TrimSpace(machine));
      if (!key.empty()) {
        if (auto it = passwords.find(key); it != passwords.end()) Wipe(it->second);
        passwords[key] = password;
      }
      // The map holds a copy, so the local string is wiped on its own.
      Wipe(password);
    }
  }
  auto op = confirmations.Take(confirmation);
  // The scope test keeps a confirmation issued for a deletion from starting a collection.
  if (!op || op->Scope != "gc" || !boundHere(*op, ctx, confirmations.Now())) {
    return RouteReply::Fail(403, kInvalidGCConfirmation);
  }
  // Held until the reply is built, so operations given the same mutex run one after another. The
  // confirmation's expiry was checked before this wait and is not checked again.
  std::lock_guard hold(maintenance_mu);
  // A request that selects neither kind means the collection of unused objects; one that selects
  // only disposable_temp does not add it.
  if (!disposable_temp && !unused) unused = true;
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  if (disposable_temp) {
    auto removed = retention::GCDisposableTemp(ctx.root);
    // A failure here ends the request before any unused object is collected.
    if (!removed) return RouteReply::Fail(500, removed.error().message());
    reply["disposable_temp_removed"] = *removed;
  }
  if (unused) {
    // The unlocked readers live only in this block, and their keys are wiped when it ends. A
    // missing or wrong password is answered with 401 before GCUnusedWithReaders is called.
    auto readers = unlockReadersForGC(ctx.root, passwords);
    if (!readers) return RouteReply::Fail(401, readers.error().message());
    retention::GcResult gc = retention::GCUnusedWithReaders(ctx.root, &readers->readers);
    if (!gc.Status) return RouteReply::Fail(500, gc.Status.error().message());
    reply["unused_removed"] = gc.Files;
    reply["unused_bytes"] = gc.Bytes;
  }
  return RouteReply{200, std::move(reply), {}};
}

RouteReply deletePreflight(const MaintenanceContext& ctx, const JsonValue& body,
                           AdminConfirmations& confirmations) {
  auto req = readDeleteRequest(body);
  if (!req) return RouteReply::Fail(400, req.error().message());
  // Scope and names are checked before the administrator test, so a malformed request gets 400
  // from anyone.
  if (req->Scope != "generation" && req->Scope != "machine") {
    return RouteReply::Fail(400, kBadDeleteScope);
  }
  // The generation is checked only when the scope uses it; for "machine" it may be empty.
  if (!safeAdminID(req->Machine) || (req->Scope == "generation" && !safeAdminID(req->Generation))) {
    return RouteReply::Fail(400, kBadDeleteTarget);
  }
  if (!ctx.admin) return RouteReply::Fail(403, kAdminRequired);
  auto listed = repository::ListGenerationListings(ctx.root, req->Machine);
  if (!listed) return RouteReply::Fail(404, listed.error().message());
  std::vector<std::string> targets;
  for (const auto& g : *listed) {
    // Scope "machine" takes every listed generation, while "generation" takes just the one whose
    // ID matches.
    if (req->Scope == "machine" || g.GenerationID == req->Generation) {
      targets.push_back(g.GenerationID);
    }
  }
  // No confirmation is issued when there is nothing to delete.
  if (targets.empty()) return RouteReply::Fail(404, kNothingThere);
  // The confirmation records the scope and names exactly as requested, and deleteExecute compares
  // them field by field.
  auto issued = confirmations.Issue(
      adminOperation{req->Scope, req->Machine, req->Generation, ctx.root, ctx.session, {}});
  if (!issued) return RouteReply::Fail(500, issued.error().message());
  OrderedJson reply = OrderedJson::object();
  reply["scope"] = req->Scope;
  reply["machine"] = req->Machine;
  reply["generation"] = req->Generation;
  reply["generations"] = stringList(targets);
  reply["count"] = targets.size();
  reply["confirmation"] = issued->first;
  reply["expires_at"] = localRFC3339(issued->second.Expires);
  return RouteReply{200, std::move(reply), {}};
}

RouteReply deleteExecute(const MaintenanceContext& ctx, const JsonValue& body,
                         AdminConfirmations& confirmations, std::mutex& maintenance_mu) {
  auto req = readDeleteRequest(body);
  if (!req) return RouteReply::Fail(400, req.error().message());
  auto op = confirmations.Take(req->Confirmation);
  if (!ctx.admin) return RouteReply::Fail(403, kAdminRequired);
  // The request must repeat what was confirmed. For scope "machine" the generation is compared as
  // well, although it selects nothing there, so the client has to send back the same value in both
  // steps.
  if (!op || (op->Scope != "generation" && op->Scope != "machine") || op->Scope != req->Scope ||
      op->Machine != req->Machine || op->Generation != req->Generation ||
      !boundHere(*op, ctx, confirmations.Now())) {
    return RouteReply::Fail(403, kInvalidDeleteConfirmation);
  }
  std::lock_guard hold(maintenance_mu);
  // The listing is read again under the lock, not taken from the preflight. With scope "machine",
  // a generation committed in the meantime is deleted too: 3 shown at the preflight can become 4
  // here.
  auto listed = repository::ListGenerationListings(ctx.root, op->Machine);
  if (!listed) return RouteReply::Fail(404, listed.error().message());
  std::vector<std::string> deleted;
  for (const auto& g : *listed) {
    if (op->Scope == "generation" && g.GenerationID != op->Generation) continue;
    // Stops at the first failure without undoing earlier deletions. If g1 is deleted and g2 fails,
    // g3 is not tried, and the 409 names only g2.
    if (auto r = retention::DeleteGeneration(ctx.root, op->Machine, g.GenerationID); !r) {
      return RouteReply::Fail(409, "delete " + g.GenerationID + ": " + r.error().message());
    }
    deleted.push_back(g.GenerationID);
  }
  // Reached when the confirmed generation has disappeared since the preflight, or when the machine
  // has no generations left.
  if (deleted.empty()) return RouteReply::Fail(404, kNothingThere);
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["scope"] = op->Scope;
  reply["machine"] = op->Machine;
  // Lists what was really deleted, which can differ from the preflight's list.
  reply["generations"] = stringList(deleted);
  return RouteReply{200, std::move(reply), {}};
}

}  // namespace kv::spyglass::api
