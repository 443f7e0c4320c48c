/*
 * Runs one job at a time on its own thread and keeps the status record that describes it. Start
 * resets the record and launches the runner, which reports through the progress methods and Update
 * and ends with Finish; only then is another Start admitted. Abort does not stop the thread: it
 * raises cancel_, which the job sees when EngineProgress returns false or through AbortPending.
 * The record is guarded by mu_, and the activity and cancel callbacks are called only after it is
 * released, so they may call back into the manager.
 */
#include "internal/job/manager.h"

#include <cassert>
#include <cmath>
#include <mutex>
#include <utility>

#include "internal/repository/cancel.h"

namespace kv::job {
namespace {

bool RatePhase(const std::string& phase) { return phase == "backing_up" || phase == "verifying"; }

SecretBytes CopyKey(ByteView key) {
  return SecretBytes(std::vector<std::uint8_t>(key.begin(), key.end()));
}

}  // namespace

Manager::Manager(logx::Logger log, std::string log_level, RunFunc run, Clock& clock)
    : clock_(clock), log_(std::move(log)), run_(std::move(run)) {
  status_.JobPhase = "idle";
  status_.SchedulerRunning = true;
  status_.LogLevel = std::move(log_level);
  status_.ETASeconds = -1;
}

// Waits for the runner to return but does not ask it to stop; that takes an earlier Abort. The
// join is needed because destroying a joinable std::thread terminates the process.
Manager::~Manager() {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

void Manager::SetLogsDir(std::string dir) {
  std::unique_lock lock(mu_);
  logs_dir_ = std::move(dir);
}

void Manager::SetNotifyRoot(std::string dir) {
  std::unique_lock lock(mu_);
  notify_root_ = std::move(dir);
}

void Manager::SetOnActivity(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  on_activity_ = std::move(callback);
}

std::string Manager::logs_dir() const {
  std::shared_lock lock(mu_);
  return logs_dir_;
}

std::string Manager::notify_root() const {
  std::shared_lock lock(mu_);
  return notify_root_;
}

// Going through whole Unix seconds drops the fraction before formatting. Takes no lock, so it can
// be called with or without mu_ held.
std::string Manager::LocalStamp(Time t) const {
  Time whole = Time::FromUnix(t.UnixSeconds());
  return FormatRFC3339NanoOffset(whole, whole.Local().utc_offset_seconds);
}

// The caller holds mu_, shared or exclusive. The start stamp has no fraction, so a job started at
// 10:00:00.9 already shows 1 second at 10:00:01.1.
std::optional<std::int64_t> Manager::UptimeLocked() const {
  if (status_.AnvilStarted.empty()) return std::nullopt;
  auto started = ParseRFC3339(status_.AnvilStarted);
  if (!started) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(clock_.Now() - *started).count();
}

ipc::Status Manager::Status(bool restore_pending) const {
  std::shared_lock lock(mu_);
  // The uptime and flags are filled in on this copy, which is why a shared lock is enough.
  ipc::Status s = status_;
  s.AnvilRunning = s.JobRunning;
  if (s.JobRunning) {
    if (auto up = UptimeLocked()) s.AnvilUptimeSeconds = *up;
  }
  s.RestorePending = restore_pending;
  return s;
}

Result<> Manager::Start(const std::string& machine_id, const SMBAuth* auth,
                        const std::string& trigger, ByteView object_key,
                        const config::Settings& settings, ByteView metadata_key) {
  // Held for the whole call so that two Starts cannot both replace thread_. It is taken before
  // mu_, and mu_ is free again by the time of the join: the old thread may still be inside Finish,
  // whose NotifyActivity locks mu_.
  std::lock_guard thread_lock(thread_mu_);
  if (!run_) return Error(ErrNoRunner);
  {
    std::unique_lock lock(mu_);
    // The check and the reset share one hold of mu_, so of two callers only one gets through and
    // no reader sees a half-reset record.
    if (status_.JobRunning) return Error(ErrAlreadyRunning);
    ipc::Status& s = status_;
    s.JobRunning = true;
    s.AnvilRunning = true;
    s.AnvilStarted = LocalStamp(clock_.Now());
    s.AnvilUptimeSeconds = 0;
    s.JobPhase = "preparing";
    s.CurrentStep.clear();
    s.CurrentFile = kPreparingText;
    s.LastError.clear();
    s.LastResult.clear();
    s.CommandResult.clear();
    s.VerificationStatus = settings.VerifyAfterBackup ? "pending" : "";
    s.CurrentLogName.clear();
    s.FilesDone = s.FilesTotal = s.BytesDone = s.BytesTotal = 0;
    s.BytesPerSec = s.FilesPerSec = 0;
    s.ETASeconds = -1;
    cancel_ = false;
    verify_after_backup_ = settings.VerifyAfterBackup;
    // A zero time means "not yet": the first rated event starts the rate clock, and the first
    // engine event is applied whatever it holds.
    rate_started_ = Time();
    last_progress_ = Time();
  }
  RunArgs args;
  args.MachineID = machine_id;
  if (auth) args.Auth = *auth;
  args.Trigger = trigger;
  args.ObjectKey = CopyKey(object_key);
  args.Settings = settings;
  args.MetadataKey = CopyKey(metadata_key);
  // The previous job has called Finish; its thread is at most about to end.
  if (thread_.joinable()) thread_.join();
  // The lambda is mutable so that the captured arguments can be moved on to the runner. JobRunning
  // is already true here, so the runner finds a record that is ready for its first event.
  thread_ = std::thread([this, args = std::move(args)]() mutable { run_(*this, std::move(args)); });
  return {};
}

Result<> Manager::Abort() {
  std::function<void()> cancel;
  {
    std::unique_lock lock(mu_);
    if (!status_.JobRunning) return Error(ErrNotRunning);
    if (status_.JobPhase == "executing_commands") return Error(ErrExecutingCommands);
    // Stays set until the next Start clears it, so an abort asked for between two engine events is
    // not lost.
    cancel_ = true;
    status_.JobPhase = "cancelling";
    // Copied under the lock and called after it, since the operation may itself need the manager.
    // When no verification runs it is null and the flag alone does the work.
    cancel = cancel_verification_;
  }
  if (cancel) cancel();
  return {};
}

void Manager::SetStartFailure(const std::string& error_text, const std::string& command_summary) {
  std::unique_lock lock(mu_);
  if (status_.JobRunning) return;
  status_.JobPhase = "failed";
  status_.LastError = error_text;
  status_.LastResult.clear();
  status_.CommandResult = command_summary;
  status_.VerificationStatus.clear();
  status_.LastJob.clear();
}

void Manager::ApplyProgress(const std::string& phase, const std::string& step,
                            const std::string& item, std::int64_t files_done,
                            std::int64_t files_total, std::int64_t bytes_done,
                            std::int64_t bytes_total) {
  std::unique_lock lock(mu_);
  ApplyProgressLocked(phase, step, item, files_done, files_total, bytes_done, bytes_total);
}

void Manager::ApplyProgressLocked(const std::string& phase, const std::string& step,
                                  const std::string& item, std::int64_t files_done,
                                  std::int64_t files_total, std::int64_t bytes_done,
                                  std::int64_t bytes_total) {
  ipc::Status& s = status_;
  // Must come before JobPhase is overwritten, as it compares the old phase with the new. Without
  // the restart, the verification's bytes would be divided by the backup's time as well.
  if (phase != s.JobPhase && phase == "verifying") rate_started_ = Time();
  s.JobPhase = phase;
  s.CurrentStep = step;
  s.CurrentFile = item;
  s.FilesDone = files_done;
  s.FilesTotal = files_total;
  s.BytesDone = bytes_done;
  s.BytesTotal = bytes_total;
  if (RatePhase(phase)) {
    Time now = clock_.Now();
    if (rate_started_.IsZero()) rate_started_ = now;
    double elapsed = std::chrono::duration<double>(now - rate_started_).count();
    if (elapsed > 0) {
      s.BytesPerSec = static_cast<double>(bytes_done) / elapsed;
      s.FilesPerSec = static_cast<double>(files_done) / elapsed;
    } else {
      s.BytesPerSec = 0;
      s.FilesPerSec = 0;
    }
    s.ETASeconds = -1;
    // Bytes decide the estimate first: 300 of 1000 bytes after 2 s is 150 a second, and 700 / 150
    // is cut to 4 s. Once the bytes are done or too slow, files take over: 3 left at 0.25 a second
    // gives 12 s. The lower bounds also keep the divisor away from zero.
    if (s.BytesPerSec > 1.0 && bytes_done < bytes_total) {
      s.ETASeconds =
          static_cast<std::int64_t>(static_cast<double>(bytes_total - bytes_done) / s.BytesPerSec);
    } else if (s.FilesPerSec > 0.01 && files_done < files_total) {
      s.ETASeconds =
          static_cast<std::int64_t>(static_cast<double>(files_total - files_done) / s.FilesPerSec);
    }
  } else if (phase != "idle") {
    // "idle" is left out of this branch, so the last rates stay visible after the work ends.
    s.BytesPerSec = 0;
    s.FilesPerSec = 0;
    s.ETASeconds = -1;
  }
}

bool Manager::EngineProgress(const std::string& phase, const std::string& step,
                             const std::string& item, std::int64_t done, std::int64_t total,
                             std::int64_t bytes_done, std::int64_t bytes_total) {
  std::unique_lock lock(mu_);
  // Tested before anything is stored, so a late event cannot overwrite the "cancelling" phase.
  if (cancel_) return false;
  if (verify_after_backup_ && phase == "idle") return true;
  Time now = clock_.Now();
  const ipc::Status& s = status_;
  bool apply = last_progress_.IsZero() || phase != s.JobPhase || step != s.CurrentStep ||
               item != s.CurrentFile || phase == "idle" || bytes_done != s.BytesDone ||
               bytes_total != s.BytesTotal || now - last_progress_ >= kProgressInterval;
  if (apply) {
    ApplyProgressLocked(phase, step, item, done, total, bytes_done, bytes_total);
    // Moves only when an event is applied. If dropped events moved it too, a fast stream of file
    // counts would never reach the interval.
    last_progress_ = now;
  }
  return true;
}

void Manager::SetCancelVerification(std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  cancel_verification_ = std::move(cancel);
}

void Manager::Update(const std::function<void(ipc::Status&)>& change) {
  std::unique_lock lock(mu_);
  // Runs with mu_ held exclusively, so `change` must not call a manager method that locks mu_; it
  // would deadlock.
  change(status_);
}

void Manager::Finish(const std::string& generation_id, std::int64_t skipped,
                     const std::optional<Error>& err) {
  std::unique_lock lock(mu_);
  ipc::Status& s = status_;
  if (auto up = UptimeLocked()) s.AnvilUptimeSeconds = *up;
  s.JobRunning = false;
  s.AnvilRunning = false;
  s.CurrentStep.clear();
  s.CurrentFile.clear();
  if (err) {
    // "pending" means the verification never reached a result. Any other value is kept, and
    // "cancelled" picks the text below.
    if (s.VerificationStatus == "pending") s.VerificationStatus.clear();
    s.AnvilUptimeSeconds = 0;
    s.BytesPerSec = 0;
    s.FilesPerSec = 0;
    s.ETASeconds = -1;
    // The error decides, not cancel_: a job that hits a full disk after an abort was asked for
    // still ends as failed.
    bool cancelled = repository::IsCancelled(*err) || err->Is(ErrContextCanceled);
    if (cancelled) {
      s.JobPhase = "idle";
      s.LastError.clear();
      s.LastResult =
          s.VerificationStatus == "cancelled" ? kVerificationCancelledResult : kCancelledResult;
    } else {
      s.JobPhase = "failed";
      s.LastError = err->message();
      s.LastResult.clear();
      log_.Error("backup failed", "error", err->message());
    }
    // NotifyActivity locks mu_ again, so it must be released first.
    lock.unlock();
    if (cancelled) NotifyActivity();
    return;
  }
  s.JobPhase = "idle";
  s.LastError.clear();
  s.LastJob = generation_id + " (" + LocalStamp(clock_.Now()) + ")";
  // The last file counts may have been dropped by the throttle, so a success is shown as complete.
  s.FilesDone = s.FilesTotal;
  s.BytesDone = s.BytesTotal;
  s.ETASeconds = 0;
  if (skipped > 0) {
    s.LastResult =
        std::string(kCompletedResult) + "。" + std::to_string(skipped) + "件は保存できませんでした";
    log_.Warn("backup completed with skipped files", "generation", generation_id, "skipped",
              skipped);
  } else {
    s.LastResult = kCompletedResult;
    log_.Info("backup completed", "generation", generation_id);
  }
  if (s.VerificationStatus == "passed") s.LastResult += kVerificationPassedSuffix;
  lock.unlock();
  NotifyActivity();
}

bool Manager::AbortPending() const {
  std::shared_lock lock(mu_);
  return cancel_;
}

std::string Manager::LocalNow() const { return LocalStamp(clock_.Now()); }

void Manager::NotifyActivity() {
  std::function<void()> callback;
  {
    std::shared_lock lock(mu_);
    callback = on_activity_;
  }
  if (callback) callback();
}

}  // namespace kv::job
