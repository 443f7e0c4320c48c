#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "internal/appdata/paths.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/settings.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"
#include "internal/job/manager.h"
#include "internal/logx/logger.h"
#include "internal/scheduler/commands.h"
#include "internal/scheduler/delegates.h"

// The service's central object: the settings, the job manager, the locks, and the
// dispatcher that answers each pipe request.
namespace kv::scheduler {

// The reply of a backup start that meets the command lock held.
inline constexpr char kCommandBusyType[] = "CommandBusy";
inline constexpr char kCommandBusyText[] = "コマンドのテスト実行中です";

struct Options {
  // The time source of start-up and the job manager; null means SystemClock().
  Clock* clock = nullptr;
  // The body of every backup job; unset means the real pipeline
  // (job::MakeRunner(job::RealPipelineDeps())).
  job::RunFunc runner;
  // The protected commands store; unset means LoadOnlyAbsentCommands.
  LoadCommandsFunc load_commands;
  // The name of the account the service runs as ("domain\name"); unset means
  // ProcessAccountName().
  std::function<Result<std::string>()> account_name;
  Delegates delegates;
};

class Scheduler final : public ipc::Handler {
 public:
  // The start-up of the scheduler, in order; any failure is returned and nothing
  // runs: creates the logs folder (0700), restricts master.key and
  // secret_default.blob to their owner, loads settings.json, puts the two commands
  // of the protected store in place of the settings' commands, builds the job
  // manager (run logs in Logs, notifications under Root, activity callback
  // MarkBackupActivity), loads last_backup_at, and takes the schedule's activation
  // time from the settings. When the settings carry none it becomes the last-backup
  // time, else the modification time of settings.json, else now; it is written into
  // the settings as UTC and settings.json is saved. Settings that the save's
  // validation refuses (a fresh installation without destination or source) keep
  // the activation time in memory only, so that the service can start and receive
  // its first settings; any other save failure is returned.
  static Result<std::unique_ptr<Scheduler>> NewWithLog(logx::Logger log, appdata::Paths paths,
                                                       Options options = {});

  // Waits for a running job's thread (through the job manager) before the rest goes.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stops the browse-and-restore host under the view lock.
  void Close();

  // Answers one pipe request; safe for concurrent calls. Takes no lock itself.
  ipc::Response Handle(const ipc::Context& ctx, const ipc::Request& request) override;

  // Runs the schedule loop until `stop`; returns at once when there is none.
  void RunSchedule(std::stop_token stop);

  // A backup start: tries the command lock without waiting ("CommandBusy" when it
  // is held) and runs the start with the lock held.
  ipc::Response Start(const std::string& trigger, const std::string& password);

  // A copy of the settings under the read lock.
  config::Settings Get() const;

  // Stores now as the last-backup time, in memory and in last_backup_at. A failed
  // write is not reported.
  void MarkBackupActivity();
  // The last-backup time (zero when none is known).
  Time LastBackupTime() const;
  // The schedule's activation time, under the read lock.
  Time ScheduleActivated() const;

  const appdata::Paths& paths() const { return paths_; }
  const logx::Logger& log() const { return log_; }
  job::Manager& jobs() { return *jobs_; }
  Clock& clock() { return clock_; }

  // The locks for the operations that live outside the dispatcher. Lock order:
  // view_mutex before settings_mutex; the command lock is only ever tried.
  std::shared_mutex& settings_mutex() { return mu_; }
  std::mutex& command_mutex() { return command_mu_; }
  std::mutex& view_mutex() { return view_mu_; }
  // The fields settings_mutex guards.
  config::Settings& settings_locked() { return settings_; }
  Time& schedule_activated_locked() { return schedule_activated_; }

 private:
  Scheduler(logx::Logger log, appdata::Paths paths, config::Settings settings, Options options,
            Clock& clock);

  bool RestorePending() const;
  ipc::Response Delegate(const RequestFunc& fn, const ipc::Context& ctx,
                         const ipc::Request& request);
  ipc::Response CommandCapabilities(const ipc::Context& ctx) const;
  ipc::Response Abort();
  ipc::Response Resume();
  ipc::Response DestinationAccess() const;
  ipc::Response ListRunLogs() const;
  ipc::Response GetRunLog(const std::string& name) const;

  const appdata::Paths paths_;
  const logx::Logger log_;
  Options options_;
  Clock& clock_;
  std::unique_ptr<job::Manager> jobs_;

  mutable std::shared_mutex mu_;
  config::Settings settings_;  // guarded by mu_
  Time schedule_activated_;    // guarded by mu_

  mutable std::mutex last_backup_mu_;
  Time last_backup_at_;  // guarded by last_backup_mu_

  std::mutex command_mu_;  // only ever tried
  std::mutex view_mu_;     // guards the host that the view delegates keep
};

// An "Error" reply: ok false, error `text`.
ipc::Response ErrorReply(std::string text);

// A reply of type `type` with ok true and nothing else set.
ipc::Response OkReply(std::string type);

// The time in last_backup_at at `path`: trailing line feeds, carriage returns and
// blanks are dropped and the rest parsed as RFC 3339 (fraction optional); the zero
// time when the file cannot be read or parsed.
Time LoadLastBackupAt(const std::string& path);

// The text of last_backup_at for `t`: UTC RFC 3339 with up to nine fraction digits
// (trailing zeros dropped), "Z" and a line feed.
std::string FormatLastBackupAt(Time t);

// The account the process runs as, "domain\name": "NT AUTHORITY\SYSTEM" for root,
// else the computer's NetBIOS name and the user name; an error when the user
// cannot be looked up.
Result<std::string> ProcessAccountName();

}  // namespace kv::scheduler
