/*
 * Tests the job registry and its status rules with small runners in place of real verifications.
 * IDs come from a counter and, where order matters, time comes from a fake clock. Runners that
 * must stay busy signal a promise once started and then block until they are told to stop, so no
 * test relies on sleeping. The last test measures the process's address space to show that
 * finished threads give their stacks back.
 */
#include "internal/spyglass/api/jobs.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "internal/spyglass/api/jobs_testing.h"

namespace kv::spyglass::api {
namespace {

// Each call makes a source with its own count, so every registry starts again at "J1".
TokenSource Counter() {
  return [n = 0]() mutable -> Result<std::string> { return "J" + std::to_string(++n); };
}

using testing::AwaitEnd;

TEST(Jobs, FinishedStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;
    bool cancelled;
    std::string status;
    std::string error;
  };
  // The last row has problems as well as a cancellation and expects an empty error, which pins
  // down that cancellation wins.
  const std::vector<Case> cases = {
      {"clean", {}, false, kJobCompleted, ""},
      {"one problem", {"a: bad"}, false, kJobError, "a: bad"},
      {"three problems", {"a: bad", "b", "c"}, false, kJobError, "a: bad（ほか 2 件）"},
      {"cancelled with problems", {"x", "context canceled"}, true, kJobCancelled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRecord job;
    job.Status = kJobRunning;
    job.Done = 3;
    job.Total = 5;
    job.BytesDone = 30;
    job.BytesTotal = 50;
    retention::VerifyResult result;
    result.Errors = c.errors;
    finishVerifyJob(job, result, c.cancelled);
    EXPECT_EQ(job.Status, c.status);
    EXPECT_EQ(job.Error, c.error);
    // Only a completed job has its counters raised to the totals, 3 to 5 and 30 to 50; the other
    // outcomes keep the progress reached.
    const bool whole = c.status == kJobCompleted;
    EXPECT_EQ(job.Done, whole ? 5 : 3);
    EXPECT_EQ(job.BytesDone, whole ? 50 : 30);
  }
}

TEST(Jobs, JsonLeavesOutEmptyFields) {
  JobRecord job;
  job.ID = "J1";
  job.Status = kJobRunning;
  // The 5 nanoseconds check that the fraction is written with all its leading zeros, as
  // .000000005.
  job.StartedAt = Time::FromUnix(1700000000, 5);
  EXPECT_EQ(JsonCompact(ToJson(job)),
            R"({"id":"J1","status":"running","done":0,"total":0,"bytes_done":0,"bytes_total":0,)"
            R"("skipped":0,"started_at":"2023-11-14T22:13:20.000000005Z"})");
  // Fills the fields missing from the first text: kind, error, completed_at and current. The zero
  // counters appear in both texts, so zero does not count as empty.
  job.Kind = "verify";
  job.Error = "e";
  job.CompletedAt = Time::FromUnix(1700000001);
  job.Current = "PC m / 世代 g";
  EXPECT_EQ(
      JsonCompact(ToJson(job)),
      R"({"id":"J1","kind":"verify","status":"running","error":"e","done":0,"total":0,)"
      R"("bytes_done":0,"bytes_total":0,"skipped":0,"started_at":"2023-11-14T22:13:20.000000005Z",)"
      R"("completed_at":"2023-11-14T22:13:21Z","current":"PC m / 世代 g"})");
}

TEST(Jobs, ProgressListCancel) {
  FakeClock clock;
  JobRegistry jobs(Counter(), &clock);
  EXPECT_TRUE(jobs.List().empty());
  auto done = jobs.StartVerify("first", [](std::stop_token, const retention::VerifyProgress& p) {
    // The runner stops reporting at 1 of 2 and 10 of 20, so the 2 and 20 expected below can only
    // come from the completion step.
    p(0, 2, 0, 20);
    p(1, 2, 10, 20);
    return retention::VerifyResult{};
  });
  ASSERT_TRUE(done.has_value());
  JobRecord first = AwaitEnd(jobs, *done);
  EXPECT_EQ(first.Status, kJobCompleted);
  EXPECT_EQ(first.Done, 2);
  EXPECT_EQ(first.BytesDone, 20);
  EXPECT_EQ(first.Kind, "verify");

  // Without this step both jobs would start at the same instant and be listed by ID, J1 first; now
  // the second job has the later start and must lead the list.
  clock.Advance(std::chrono::seconds(1));
  std::promise<void> started;
  auto running =
      jobs.StartVerify("second", [&](std::stop_token stop, const retention::VerifyProgress& p) {
        p(0, 9, 0, 90);
        // Set after the progress call, so once the test wakes, the total of 9 is already in the
        // record.
        started.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so only the stop request can end this wait.
        cv.wait(lock, stop, [] { return false; });
        retention::VerifyResult r;
        r.Errors = {"context canceled"};
        return r;
      });
  ASSERT_TRUE(running.has_value());
  started.get_future().wait();
  auto list = jobs.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, *running);
  EXPECT_EQ(list[0].Status, kJobRunning);
  EXPECT_EQ(list[0].Total, 9);
  EXPECT_EQ(list[1].ID, *done);

  EXPECT_FALSE(jobs.Cancel("nope"));
  ASSERT_TRUE(jobs.Cancel(*running));
  // Read straight after Cancel, without waiting for the task: the status has to change at once.
  EXPECT_EQ(jobs.Get(*running)->Status, kJobCancelled);
  // AwaitEnd also needs the completion time, so this record is the one the task itself finished.
  // Its "context canceled" problem must not show up as an error.
  JobRecord second = AwaitEnd(jobs, *running);
  EXPECT_EQ(second.Status, kJobCancelled);
  EXPECT_TRUE(second.Error.empty());
  // Cancelling a finished job changes nothing.
  ASSERT_TRUE(jobs.Cancel(*done));
  EXPECT_EQ(jobs.Get(*done)->Status, kJobCompleted);
}

TEST(Jobs, RegistryEndCancelsRunningJobs) {
  // Both locals are declared outside the block because the runner refers to them until the
  // registry's destructor has finished waiting.
  std::promise<void> started;
  std::atomic<bool> saw_stop = false;
  {
    JobRegistry jobs(Counter());
    ASSERT_TRUE(jobs.StartVerify("x",
                                 [&](std::stop_token stop, const retention::VerifyProgress&) {
                                   started.set_value();
                                   std::mutex m;
                                   std::condition_variable_any cv;
                                   std::unique_lock lock(m);
                                   // Nobody calls Cancel in this test, so the wait can end only
                                   // through the registry's destructor.
                                   cv.wait(lock, stop, [] { return false; });
                                   saw_stop = true;
                                   return retention::VerifyResult{};
                                 })
                    .has_value());
    started.get_future().wait();
  }
  // The flag is set after the wait ends; finding it true here shows that the destructor waited for
  // the task and did not just ask it to stop.
  EXPECT_TRUE(saw_stop);
}

// The process's address space in bytes (VmSize of /proc/self/status).
std::int64_t AddressSpace() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 7 characters long, stoll skips the blanks after it, and the kernel gives the
    // figure in units of 1024 bytes.
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  }
  // No such line was found; the test's check for a value above 0 then fails instead of comparing
  // nonsense.
  return -1;
}

// A thread that has ended but was never joined keeps its stack mapped. A host that
// runs one verification after another must not hold a stack for each finished one.
TEST(Jobs, FinishedJobsKeepNoThreadStack) {
  pthread_attr_t attr;
  // Reads the default stack size, which the threads started by the registry get, so the limit
  // below fits the machine the test runs on.
  ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
  std::size_t stack = 0;
  ASSERT_EQ(::pthread_attr_getstacksize(&attr, &stack), 0);
  ::pthread_attr_destroy(&attr);
  JobRegistry jobs(Counter());
  // A fatal assertion only returns from this lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to end the test too.
  auto run = [&jobs](int n) {
    for (int i = 0; i < n; ++i) {
      auto id = jobs.StartVerify("x", [](std::stop_token, const retention::VerifyProgress&) {
        return retention::VerifyResult{};
      });
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(AwaitEnd(jobs, *id).Status, kJobCompleted);
    }
  };
  // The first threads of a process also set up what every later one reuses (the
  // allocator's arenas, the cache of stacks); only what follows is measured.
  ASSERT_NO_FATAL_FAILURE(run(4));
  const std::int64_t before = AddressSpace();
  ASSERT_GT(before, 0);
  constexpr int kJobs = 32;
  ASSERT_NO_FATAL_FAILURE(run(kJobs));
  const std::int64_t growth = AddressSpace() - before;
  // The limit is half of what leaked stacks would take. With 8 MiB stacks, 32 kept ones would add
  // 256 MiB, and the limit is 128 MiB, which leaves room for unrelated growth.
  EXPECT_LT(growth, static_cast<std::int64_t>(kJobs / 2 * stack))
      << "address space grew by " << growth << " bytes over " << kJobs
      << " finished jobs; one thread stack is " << stack;
  // The records do stay: 4 warm-up jobs and 32 measured ones make 36.
  EXPECT_EQ(jobs.List().size(), static_cast<std::size_t>(kJobs + 4));
}

}  // namespace
}  // namespace kv::spyglass::api
