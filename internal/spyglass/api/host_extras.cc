#include "internal/spyglass/api/host_extras.h"

#include <map>

#include "internal/spyglass/api/helpers.h"

namespace kv::spyglass::api {

namespace {

Result<std::string> drawToken() { return randomToken(); }

}  // namespace

HostExtras::HostExtras(std::stop_source stop)
    : host_stop(stop),
      restore_tokens(&drawToken),
      confirmations(&drawToken),
      jobs(&drawToken),
      cancel_jobs(stop.get_token(), std::function<void()>([this] { jobs.CancelAll(); })) {}

std::shared_ptr<HostExtras> extrasFor(HostState& host) {
  static std::mutex mu;
  // Keyed by the host's address; the stop source tells a later host at the same
  // address apart. Records of hosts that have closed are dropped when a new one is
  // made.
  static std::map<const HostState*, std::shared_ptr<HostExtras>> records;
  std::lock_guard lock(mu);
  auto it = records.find(&host);
  if (it != records.end() && it->second->host_stop == host.restore_stop) return it->second;
  std::erase_if(records, [](const auto& kv) { return kv.second->host_stop.stop_requested(); });
  auto made = std::make_shared<HostExtras>(host.restore_stop);
  records[&host] = made;
  return made;
}

}  // namespace kv::spyglass::api
