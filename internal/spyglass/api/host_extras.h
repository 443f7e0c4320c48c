#pragma once

// The restore and maintenance state of one host: its restore tokens, its
// confirmation tokens, its jobs and the lock of garbage collection and deletion.

#include <memory>
#include <mutex>
#include <stop_token>

#include "internal/spyglass/api/host_state.h"
#include "internal/spyglass/api/jobs.h"
#include "internal/spyglass/api/restore_tokens.h"

namespace kv::spyglass::api {

struct HostExtras {
  explicit HostExtras(std::stop_source host_stop);

  // The host's restore stop; identifies the host that this record belongs to.
  std::stop_source host_stop;
  RestoreAuthorizations restore_tokens;
  AdminConfirmations confirmations;
  JobRegistry jobs;
  // Held for the whole of a garbage collection or a deletion.
  std::mutex maintenance_mu;
  // Cancels the running jobs when the host closes.
  std::stop_callback<std::function<void()>> cancel_jobs;
};

// The record of `host`, made on first use and kept until the host has closed and
// another host asks for its own; callers hold the pointer for the whole request.
std::shared_ptr<HostExtras> extrasFor(HostState& host);

}  // namespace kv::spyglass::api
