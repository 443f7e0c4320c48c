#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

#include "internal/base/time.h"

namespace kv {

// Wall-clock time and waiting, injectable so that tests control both.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Waits for `d` or until `stop` is requested. Returns false when stopped.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The process-wide real clock.
Clock& SystemClock();

// A clock for tests: Now() returns the set time; Sleep advances it at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000)) : now_(start) {}
  Time Now() override;
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  Time now_;  // Guarded by mu_.
};

}  // namespace kv
