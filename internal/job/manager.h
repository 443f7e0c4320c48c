#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/wipe.h"
#include "internal/config/settings.h"
#include "internal/ipc/status.h"
#include "internal/logx/logger.h"

// The one backup job the service may run at a time, and the status record that
// every client reads. The record lives in memory only.
namespace kv::job {

inline constexpr Sentinel ErrAlreadyRunning{"backup is already running"};
inline constexpr Sentinel ErrNotRunning{"no backup is running"};
inline constexpr Sentinel ErrExecutingCommands{"バックアップは終了し、後処理コマンドを実行中です"};
// The verification's cancellation error, which ends a job as cancelled.
inline constexpr Sentinel ErrContextCanceled{"context canceled"};
inline constexpr Sentinel ErrNoRunner{"backup job runner is not set"};

// Texts the record shows.
inline constexpr char kPreparingText[] = "バックアップを準備しています";
inline constexpr char kCancelledResult[] = "バックアップをキャンセルしました";
inline constexpr char kVerificationCancelledResult[] =
    "バックアップの保存は完了しました。整合性検証をキャンセルしました";
inline constexpr char kCompletedResult[] = "バックアップが完了しました";
inline constexpr char kVerificationPassedSuffix[] = "。整合性検証が完了しました";

// Engine progress events closer together than this are dropped when they change
// nothing but the file counters.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The SMB destination's account for a job's connect and its one reconnect.
struct SMBAuth {
  std::string Path;
  std::string Domain;
  std::string Username;
  std::string Password;

  ~SMBAuth() { Wipe(Password); }
};

// What a job owns for its run: copies made by Start.
struct RunArgs {
  std::string MachineID;
  std::optional<SMBAuth> Auth;
  std::string Trigger;  // "manual" or "schedule"
  SecretBytes ObjectKey;
  config::Settings Settings;
  SecretBytes MetadataKey;
};

class Manager;
// The body of a job, run on the job's own thread; it ends by calling Finish.
using RunFunc = std::function<void(Manager& manager, RunArgs args)>;

class Manager {
 public:
  // A manager with job_phase "idle", scheduler_running true, log_level `log_level`
  // and eta_seconds -1, whose jobs run `run` (fixed for the manager's life). `log`
  // may be the null logger. `clock` must outlive it.
  Manager(logx::Logger log, std::string log_level, RunFunc run, Clock& clock = SystemClock());
  // Waits for the job thread, if any.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetLogsDir(std::string dir);
  void SetNotifyRoot(std::string dir);
  // Run after a job that succeeded or was cancelled, without the manager's lock.
  void SetOnActivity(std::function<void()> callback);
  std::string logs_dir() const;
  std::string notify_root() const;

  // A copy of the record with anvil_running = job_running, the uptime recomputed
  // while a job runs, and restore_pending = `restore_pending`.
  ipc::Status Status(bool restore_pending) const;

  // Starts a job unless one runs (ErrAlreadyRunning, nothing changes): resets the
  // record for the run and starts the runner on a thread of its own with copies
  // of the keys and the settings. `auth` is null for a local destination. A
  // manager made without a runner starts nothing (ErrNoRunner).
  Result<> Start(const std::string& machine_id, const SMBAuth* auth, const std::string& trigger,
                 ByteView object_key, const config::Settings& settings, ByteView metadata_key);

  // Asks the running job to stop: ErrNotRunning without a job, ErrExecutingCommands
  // while its result commands run; else job_phase "cancelling" and the running
  // verification's cancel operation is called (outside the lock).
  Result<> Abort();

  // Records a scheduled start that was refused before any job existed; nothing
  // when a job runs.
  void SetStartFailure(const std::string& error_text, const std::string& command_summary);

  // Stores a progress event and recomputes rates and the estimate.
  void ApplyProgress(const std::string& phase, const std::string& step, const std::string& item,
                     std::int64_t files_done, std::int64_t files_total, std::int64_t bytes_done,
                     std::int64_t bytes_total);

  // The repository engine's progress callback: false once an abort was asked
  // for; an "idle" event is held back when verification follows; other events are
  // applied unless they change nothing but the file counters within 100 ms of
  // the last applied one.
  bool EngineProgress(const std::string& phase, const std::string& step, const std::string& item,
                      std::int64_t done, std::int64_t total, std::int64_t bytes_done,
                      std::int64_t bytes_total);

  // The verification's cancel operation while it runs (null when it ends).
  void SetCancelVerification(std::function<void()> cancel);

  // Changes the record under the write lock, for the pipeline's own updates.
  void Update(const std::function<void(ipc::Status&)>& change);

  // The last step of every job: the final state, texts and service-log line. An
  // error that is the repository's or the verification's cancellation ends it as
  // cancelled.
  void Finish(const std::string& generation_id, std::int64_t skipped,
              const std::optional<Error>& err);

  // Runs the activity callback when it is set.
  void NotifyActivity();

  // For the job pipeline: the service log, whether an abort is pending, and the
  // clock's now as local RFC 3339 to the second.
  const logx::Logger& service_log() const { return log_; }
  bool AbortPending() const;
  std::string LocalNow() const;

 private:
  void ApplyProgressLocked(const std::string& phase, const std::string& step,
                           const std::string& item, std::int64_t files_done,
                           std::int64_t files_total, std::int64_t bytes_done,
                           std::int64_t bytes_total);
  // Local time in RFC 3339 to the second with its offset.
  std::string LocalStamp(Time t) const;
  // Whole seconds since anvil_started, or nothing when it does not parse.
  std::optional<std::int64_t> UptimeLocked() const;

  Clock& clock_;
  logx::Logger log_;
  const RunFunc run_;  // fixed at construction

  // Guards every field below.
  mutable std::shared_mutex mu_;
  ipc::Status status_;
  bool cancel_ = false;
  std::string logs_dir_;
  std::string notify_root_;
  std::function<void()> on_activity_;
  std::function<void()> cancel_verification_;
  bool verify_after_backup_ = false;  // of the current job's settings
  Time rate_started_;
  Time last_progress_;

  // The job thread; touched by Start and the destructor only.
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace kv::job
