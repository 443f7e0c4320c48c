/*
 * Puts real and simulated time behind one interface: the real clock blocks the calling thread, the
 * fake one just moves a stored time under its mutex.
 */
#include "internal/base/clock.h"

#include <condition_variable>

namespace kv {
namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return Time::FromSystem(std::chrono::system_clock::now()); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so spurious wakeups resume waiting until the timeout or a stop
    // request.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  // Advance locks mu_ itself, so Sleep must not hold it here.
  Advance(d);
  return true;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = now_ + d;
}

}  // namespace kv
