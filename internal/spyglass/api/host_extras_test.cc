/*
 * Checks that extrasFor returns one record for a live host and a new one for its successor, and
 * that stopping the host cancels the record's jobs. Both tests end a host by requesting its
 * restore_stop, which fires the record's cancel callback.
 */
#include "internal/spyglass/api/host_extras.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace kv::spyglass::api {
namespace {

TEST(HostExtrasTest, ClosingTheHostCancelsItsRunningJobs) {
  HostState host;
  auto extras = extrasFor(host);
  EXPECT_EQ(extrasFor(host), extras);
  std::promise<void> started;
  auto id = extras->jobs.StartVerify("x", [&](std::stop_token stop,
                                              const retention::VerifyProgress&) {
    started.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so only the stop request can end this wait.
    cv.wait(lock, stop, [] { return false; });
    return retention::VerifyResult{};
  });
  ASSERT_TRUE(id.has_value());
  started.get_future().wait();
  host.restore_stop.request_stop();  // what the host's Close does first
  // Polls for at most 500 times 10 ms, 5 seconds.
  for (int i = 0; i < 500 && !extras->jobs.Get(*id)->CompletedAt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(extras->jobs.Get(*id)->Status, kJobCancelled);
}

TEST(HostExtrasTest, AHostAtTheAddressOfAClosedOneStartsAfresh) {
  std::shared_ptr<HostExtras> first;
  {
    auto host = std::make_unique<HostState>();
    first = extrasFor(*host);
    ASSERT_TRUE(first->confirmations.Issue({"gc", "", "", "/r", "S", {}}).has_value());
    host->restore_stop.request_stop();
    // Another host in the same place: the record is told apart by its stop source.
    host->~HostState();
    new (host.get()) HostState();
    auto second = extrasFor(*host);
    // Holding first keeps the old record alive, so the new one cannot reuse its address.
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->jobs.List().empty());
  }
}

}  // namespace
}  // namespace kv::spyglass::api
