/*
 * Runs each verification on a detached thread and keeps its record in a map that readers copy
 * from. The map lock is held only to find or collect jobs; each record has its own lock, taken
 * after the map lock is released. A job's life runs from StartVerify through progress callbacks to
 * finishVerifyJob, while Cancel may mark it earlier. A count of running tasks, shared with the
 * threads, lets the destructor wait for them without joining.
 */
#include "internal/spyglass/api/jobs.h"

#include <algorithm>
#include <thread>

namespace kv::spyglass::api {

void finishVerifyJob(JobRecord& job, const retention::VerifyResult& result, bool cancelled) {
  // Cancellation is tested first, so problems found by a cancelled run are dropped and Error stays
  // as it was.
  if (cancelled) {
    job.Status = kJobCancelled;
  } else if (!result.Errors.empty()) {
    job.Status = kJobError;
    job.Error = result.Errors.front();
    // With three errors the text is the first one followed by a count of 2.
    if (result.Errors.size() > 1) {
      job.Error += "（ほか " + std::to_string(result.Errors.size() - 1) + " 件）";
    }
  } else {
    job.Status = kJobCompleted;
    job.Done = job.Total;
    job.BytesDone = job.BytesTotal;
  }
}

JobRegistry::~JobRegistry() {
  CancelAll();
  std::unique_lock lock(tasks_->mu);
  tasks_->ended.wait(lock, [this] { return tasks_->running == 0; });
}

Result<std::string> JobRegistry::StartVerify(const std::string& current, VerifyRunner run) {
  KV_ASSIGN_OR_RETURN(std::string id, draw_());
  auto job = std::make_shared<Job>();
  job->record.ID = id;
  job->record.Kind = "verify";
  job->record.Status = kJobRunning;
  job->record.StartedAt = clock_.Now();
  job->record.Current = current;
  std::lock_guard lock(mu_);
  jobs_[id] = job;
  {
    // Counted before the thread exists; otherwise a destructor running right after could read 0
    // and leave while the task is about to start.
    std::lock_guard tl(tasks_->mu);
    ++tasks_->running;
  }
  // The thread is detached: it ends with its job, and the registry waits for the
  // count of running tasks, not for threads.
  std::thread([job, run = std::move(run), &clock = clock_, tasks = tasks_]() mutable {
    const std::stop_token stop = job->stop.get_token();
    retention::VerifyResult result =
        run(stop, [&job](std::int64_t done, std::int64_t total, std::int64_t bytes_done,
                         std::int64_t bytes_total) {
          std::unique_lock jl(job->mu);
          job->record.Done = done;
          job->record.Total = total;
          job->record.BytesDone = bytes_done;
          job->record.BytesTotal = bytes_total;
        });
    run = nullptr;  // What the runner holds goes before the registry may end.
    {
      std::unique_lock jl(job->mu);
      // The completion time and the final status are written under one lock, so a reader never
      // sees one without the other.
      job->record.CompletedAt = clock.Now();
      finishVerifyJob(job->record, result, stop.stop_requested());
    }
    // This must stay the last step. Once the count reaches 0 the registry may be gone, and only
    // the shared Tasks object may still be touched.
    std::lock_guard tl(tasks->mu);
    --tasks->running;
    tasks->ended.notify_all();
  }).detach();
  return id;
}

std::vector<JobRecord> JobRegistry::List() const {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_) jobs.push_back(job);
  }
  std::vector<JobRecord> out;
  for (const auto& job : jobs) {
    std::shared_lock jl(job->mu);
    out.push_back(job->record);
  }
  // Jobs with equal start times keep the map's order, which is by ID.
  std::stable_sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) {
    return a.StartedAt > b.StartedAt;
  });
  return out;
}

std::optional<JobRecord> JobRegistry::Get(const std::string& id) const {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    job = it->second;
  }
  std::shared_lock jl(job->mu);
  return job->record;
}

bool JobRegistry::Cancel(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    job = it->second;
  }
  // The stop is requested before the record is locked. If the task finishes in between, it sees
  // the request and writes "cancelled" itself; if it had already finished, its status is no longer
  // "running" and stays.
  job->stop.request_stop();
  std::unique_lock jl(job->mu);
  // The task may still be working at this point; CompletedAt stays empty until it really ends.
  if (job->record.Status == kJobRunning) job->record.Status = kJobCancelled;
  return true;
}

void JobRegistry::CancelAll() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_) jobs.push_back(job);
  }
  for (const auto& job : jobs) {
    bool running;
    {
      std::shared_lock jl(job->mu);
      running = job->record.Status == kJobRunning;
    }
    // A job already cancelled no longer reads "running", but Cancel has already passed it the stop
    // request.
    if (running) job->stop.request_stop();
  }
}

}  // namespace kv::spyglass::api
