#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "internal/platform/proc/socket_owner.h"

namespace kv::platform::testing {

// Socket owners for package tests: every connection's peer is owned by the uid
// given, or the lookup fails with the error given. Counts its lookups.
// Thread-safe.
class FakeSocketOwners final : public SocketOwners {
 public:
  explicit FakeSocketOwners(Result<std::uint32_t> owner) : owner_(std::move(owner)) {}

  void Set(Result<std::uint32_t> owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
  }
  int lookups() const { return lookups_.load(); }

  Result<std::uint32_t> PeerOwner(int) override {
    ++lookups_;
    std::lock_guard lock(mu_);
    return owner_;
  }

 private:
  std::mutex mu_;
  Result<std::uint32_t> owner_;  // Guarded by mu_.
  std::atomic<int> lookups_{0};
};

}  // namespace kv::platform::testing
