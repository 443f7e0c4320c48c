#pragma once

// The host's background jobs: generation verifications that run on tasks of their
// own, with progress, cancellation and a registry that lists them.

#include <condition_variable>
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
#include "internal/retention/verify.h"
#include "internal/spyglass/api/restore_tokens.h"
#include "internal/spyglass/transfer/job_record.h"

namespace kv::spyglass::api {

// The host's jobs use the record that the app's local restore jobs share.
using transfer::JobRecord;
using transfer::kJobCancelled;
using transfer::kJobCompleted;
using transfer::kJobError;
using transfer::kJobRunning;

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
