/*
 * Decides whether a machine may be accessed: an id failing safeAdminID is refused before either
 * Load call, direct access suffices, and otherwise a nonempty access path plus a
 * password-requiring slot or loadable recovery record is needed.
 */
#include "internal/recovery/recovery.h"
#include "internal/repocrypto/slot.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

bool authorizedMachine(const HostState& host, const std::string& machine_id) {
  std::shared_lock lock(host.mu);
  if (!safeAdminID(machine_id)) return false;
  if (host.access.CanAccessMachine(machine_id)) return true;
  if (host.access.Path.empty()) return false;
  if (auto slot = repocrypto::Load(host.reader.Root, machine_id);
      slot && slot->RequiresPassword()) {
    return true;
  }
  return recovery::Load(host.reader.Root, machine_id).has_value();
}

}  // namespace kv::spyglass::api
