/*
 * Checks the job and token tables that a HostState owns itself: a stop request on the host cancels
 * a running job, and nothing issued by one host is known to the next. No server or repository is
 * needed, since the tests work on the bare struct.
 */
#include "internal/spyglass/api/host_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "internal/base/testing/wait_until.h"

namespace kv::spyglass::api {
namespace {

TEST(HostStateTest, ClosingTheHostCancelsItsRunningJobs) {
  HostState host;
  std::promise<void> started;
  auto id = host.jobs.StartVerify("x", [&](std::stop_token stop, const retention::VerifyProgress&) {
    started.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Only the stop token can end this wait. The job then returns an ordinary result, yet its
    // status must still be cancelled.
    cv.wait(lock, stop, [] { return false; });
    return retention::VerifyResult{};
  });
  ASSERT_TRUE(id.has_value());
  // Waits until the job's function is running, so the stop meets a job in progress and not one yet
  // to start.
  started.get_future().wait();
  host.restore_stop.request_stop();  // what the host's Close does first
  kv::testing::WaitUntil([&] { return host.jobs.Get(*id)->CompletedAt.has_value(); },
                         std::chrono::seconds(5));
  EXPECT_EQ(host.jobs.Get(*id)->Status, kJobCancelled);
}

TEST(HostStateTest, ANewHostStartsWithEmptyTables) {
  std::string confirmation;
  std::string restore;
  {
    HostState first;
    auto issued = first.confirmations.Issue({"gc", "", "", "/r", "S", {}});
    ASSERT_TRUE(issued.has_value());
    confirmation = issued->first;
    auto token = first.restore_tokens.issueAuthorization("fp");
    ASSERT_TRUE(token.has_value());
    restore = *token;
    ASSERT_TRUE(first.jobs
                    .StartVerify("x",
                                 [](std::stop_token, const retention::VerifyProgress&) {
                                   return retention::VerifyResult{};
                                 })
                    .has_value());
    first.restore_stop.request_stop();
  }
  HostState second;
  EXPECT_TRUE(second.jobs.List().empty());
  EXPECT_FALSE(second.confirmations.Take(confirmation).has_value());
  // The same "fp" is used for issuing and consuming, so the refusal comes from the token being
  // unknown here.
  auto spent = second.restore_tokens.consumeAuthorization(restore, "fp");
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error().message(), kRestoreTokenInvalid);
}

}  // namespace
}  // namespace kv::spyglass::api
