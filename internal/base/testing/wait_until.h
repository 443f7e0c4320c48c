#pragma once

#include <chrono>
#include <thread>

namespace kv::testing {

// Calls `pred` until it returns true or `timeout` has passed since the first call,
// pausing `interval` between calls, and returns whether it did. For a test that
// waits on a thread or a process it does not control; `pred` is always called at
// least once, and once more after the time is up.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::steady_clock::duration timeout,
               std::chrono::steady_clock::duration interval = std::chrono::milliseconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool last_chance = std::chrono::steady_clock::now() >= give_up;
    if (pred()) return true;
    if (last_chance) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace kv::testing
