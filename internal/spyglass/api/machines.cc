// GET /api/machines and POST /api/unlock.

#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/recovery/recovery.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/generation_listing.h"
#include "internal/spyglass/api/browse.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/routes.h"
#include "internal/spyglass/api/unlock.h"

namespace kv::spyglass::api {

// Looks only at the prefix, after trimming and upper-casing, so " krk1-..." counts as well.
// Whether the rest is valid is left to recovery::Unlock.
bool isRecoveryPassword(std::string_view password) {
  return AsciiUpper(TrimSpace(password)).starts_with("KRK1-");
}

// Tries the names in the generations' manifests first, then those in the generation listings, and
// falls back to the ID, so a machine always has something to show. Names that are blank after
// trimming are passed over.
std::string machineDisplayName(const repository::Reader& reader, const std::string& machine_id) {
  if (auto gens = reader.Generations(machine_id)) {
    for (const auto& g : *gens) {
      std::string_view name = TrimSpace(g.Manifest.MachineName);
      if (!name.empty()) return std::string(name);
    }
  }
  auto listings = repository::ListGenerationListings(reader.Root, machine_id);
  if (!listings) return machine_id;
  for (const auto& l : *listings) {
    std::string_view name = TrimSpace(l.MachineName);
    // A listing name equal to the ID says nothing new, so the search goes on for a real one.
    if (!name.empty() && name != machine_id) return std::string(name);
  }
  if (!listings->empty()) {
    std::string_view name = TrimSpace(listings->front().MachineName);
    if (!name.empty()) return std::string(name);
  }
  return machine_id;
}

void machines(HostState& host, const httpx::Request&, httpx::ResponseWriter& w) {
  ReaderSnapshot snap(host);
  auto ids = snap.reader.Machines();
  if (!ids) {
    errOut(w, 500, ids.error().message());
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& id : *ids) {
    auto slot = repocrypto::Load(snap.reader.Root, id);
    // Password-less needs a slot that loads, a flag that is present and false, and this host's own
    // machine. A slot that cannot be read, or one without the flag, is shown as needing a
    // password.
    const bool password_less = slot && slot->password_protected.has_value() &&
                               !*slot->password_protected && id == host.machine;
    OrderedJson m = OrderedJson::object();
    m["id"] = id;
    m["name"] = machineDisplayName(snap.reader, id);
    m["password_required"] = !password_less;
    // The second test keeps an empty ID from matching when no machine is unlocked and both strings
    // are empty.
    m["unlocked"] = id == snap.unlocked_machine && !id.empty();
    list.push_back(std::move(m));
  }
  OrderedJson out = OrderedJson::object();
  out["machines"] = std::move(list);
  jsonOut(w, out);
}

// Replaces the host reader's keys, so the caller must hold host.mu exclusively, as unlock does.
// All checks and the unlocking itself come before the old keys are wiped; a wrong password
// therefore leaves the earlier unlock in force.
Result<> applyUnlockedKeys(HostState& host, const std::string& machine,
                           const std::string& password) {
  repocrypto::Keys keys;
  if (isRecoveryPassword(password)) {
    KV_ASSIGN_OR_RETURN(keys, recovery::Unlock(host.reader.Root, machine, password));
  } else {
    auto slot = repocrypto::Load(host.reader.Root, machine);
    if (!slot) {
      // A machine without a key slot has nothing to unlock: this succeeds and leaves the reader's
      // keys and unlocked_machine as they were.
      if (Is(slot.error(), repocrypto::ErrNoKeySlot)) return {};
      return slot.error();
    }
    // A password of blanks counts as missing where one is required. Where none is expected the
    // text is not trimmed, so even a single blank is refused.
    if (slot->RequiresPassword() && TrimSpace(password).empty()) return Error(kPasswordRequired);
    if (!slot->RequiresPassword() && !password.empty()) return Error(kNoPasswordExpected);
    KV_ASSIGN_OR_RETURN(keys, slot->Unlock(password));
  }
  // The reader gets only derived keys, the object key from the repository key and the metadata key
  // from the machine key. The source keys are wiped as soon as both exist.
  repocrypto::Key32 object = repocrypto::ObjectKey(keys.Repository);
  repocrypto::Key32 metadata = repocrypto::MetadataKey(keys.Machine);
  keys.Wipe();
  host.WipeReaderKeysLocked();
  host.reader.ObjectKey.assign(object.begin(), object.end());
  host.reader.MetadataKey.assign(metadata.begin(), metadata.end());
  Wipe(std::span<std::uint8_t>(object));
  Wipe(std::span<std::uint8_t>(metadata));
  host.unlocked_machine = machine;
  return {};
}

void unlock(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  std::string machine, password;
  // Set up before the body is read, so every return below wipes the password.
  ScopeExit wipe_password{[&] { Wipe(password); }};
  {
    auto body = decode(req);
    if (!body) {
      errOut(w, 400, body.error().message());
      return;
    }
    // The guard and the parsed body end with this block, so the body's copy of the password does
    // not last through the unlocking.
    JsonWipeGuard guard(*body);
    // A null body leaves both strings empty and is then refused with 403 for its empty machine.
    if (!body->is_null()) {
      if (auto r = ReadField(*body, "machine", machine); !r) {
        errOut(w, 400, r.error().message());
        return;
      }
      if (auto r = ReadField(*body, "password", password); !r) {
        errOut(w, 400, r.error().message());
        return;
      }
    }
  }
  if (machine.empty() || !authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  std::string root;
  {
    // Only the root is copied under the lock; the key slot is then loaded from disk without
    // holding up other requests.
    std::shared_lock lock(host.mu);
    root = host.reader.Root;
  }
  auto slot = repocrypto::Load(root, machine);
  if (!slot) {
    errOut(w, 404, slot.error().message());
    return;
  }
  // A slot marked as password-less opens without a secret, so for any machine but this host's own
  // it is refused here. A recovery password still goes through.
  if (slot->password_protected.has_value() && !*slot->password_protected &&
      machine != host.machine && !isRecoveryPassword(password)) {
    errOut(w, 403, ErrPasswordlessOtherPC.text);
    return;
  }
  // Declared outside the locked block so that the reply is written after host.mu is released.
  Result<> applied;
  {
    std::lock_guard lock(host.mu);
    applied = applyUnlockedKeys(host, machine, password);
  }
  if (!applied) {
    errOut(w, 401, applied.error().message());
    return;
  }
  // Reached only when the unlock succeeded; a failed attempt leaves the browse caches alone.
  invalidateBrowseCaches(host);
  jsonOut(w, {{"ok", true}});
}

}  // namespace kv::spyglass::api
