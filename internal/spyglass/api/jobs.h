#pragma once

// The host's background jobs: generation verifications that run on tasks of their
// own, with progress, cancellation and a registry that lists them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/retention/verify.h"
#include "internal/spyglass/api/restore_tokens.h"

namespace kv::spyglass::api {

inline constexpr char kJobRunning[] = "running";
inline constexpr char kJobCompleted[] = "completed";
inline constexpr char kJobError[] = "error";
inline constexpr char kJobCancelled[] = "cancelled";

// The public fields of one job.
struct JobRecord {
  std::string ID;
  std::string Kind;
  std::string Status;
  std::string Error;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  std::int64_t Skipped = 0;
  Time StartedAt;
  std::optional<Time> CompletedAt;
  std::string Destination;
  std::string Current;
};

// {"id", "kind" (left out when empty), "status", "error" (left out when empty),
// "done", "total", "bytes_done", "bytes_total", "skipped", "started_at",
// "completed_at" (left out while absent), "destination" and "current" (left out
// when empty)}; times in UTC, RFC 3339 with nanoseconds.
OrderedJson ToJson(const JobRecord& job);

// The status of a finished verification: "cancelled" when `cancelled`, else
// "error" with the first problem (and "（ほか N 件）" for N more), else "completed"
// with the counters made whole.
void finishVerifyJob(JobRecord& job, const retention::VerifyResult& result, bool cancelled);

// What a verification job runs: the verification under `stop`, reporting through
// `progress`.
using VerifyRunner =
    std::function<retention::VerifyResult(std::stop_token stop, const retention::VerifyProgress&)>;

// The jobs of one host, from its start until it ends; jobs are never removed.
// Thread-safe. Each job's task ends with its job and its thread is released then,
// not kept until the host ends. The destructor cancels every running job and waits
// until every task has finished with the registry.
class JobRegistry {
 public:
  explicit JobRegistry(TokenSource draw, Clock* clock = nullptr)
      : draw_(std::move(draw)), clock_(clock ? *clock : SystemClock()) {}
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Starts a "verify" job described by `current` that runs `run` on a task of its
  // own, with a cancellation of its own; returns its ID. Fails only when no ID can
  // be drawn.
  Result<std::string> StartVerify(const std::string& current, VerifyRunner run);

  // Copies of every job, the latest start first.
  std::vector<JobRecord> List() const;

  // A copy of one job, or none.
  std::optional<JobRecord> Get(const std::string& id) const;

  // Cancels the job: its task is told to stop and a running job reads "cancelled"
  // at once. False when no job has that ID. A finished job is left as it is.
  bool Cancel(const std::string& id);

  // Tells every running job to stop (the host ends). Does not wait.
  void CancelAll();

 private:
  struct Job {
    mutable std::shared_mutex mu;  // Guards record.
    JobRecord record;
    std::stop_source stop;
  };
  // The tasks still running; shared with them, so that a task that has told the
  // registry of its end touches nothing the registry owns.
  struct Tasks {
    std::mutex mu;  // Guards running.
    std::condition_variable ended;
    int running = 0;
  };

  TokenSource draw_;
  Clock& clock_;
  mutable std::mutex mu_;  // Guards jobs_.
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace kv::spyglass::api
