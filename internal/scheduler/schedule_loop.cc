/*
 * Waits for ticks, starts a backup when the weekly schedule is due, and deals with starts refused
 * before a job existed. Each pass copies the settings, checks the command lock, the job state and
 * the due time, then calls Scheduler::Start. A refusal that is neither busy nor explained by a
 * running job claims a marker file, gets its own run log, runs the failure commands and ends up in
 * the job status.
 */
#include "internal/scheduler/schedule_loop.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "internal/appdata/files.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/config/codec.h"
#include "internal/job/pipeline.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/sys/host_info.h"
#include "internal/scheduler/scheduler.h"

namespace kv::scheduler {
namespace {

// A ticker of kScheduleTick on the steady clock: the n-th tick comes n periods
// after the first wait began; ticks missed while the loop was busy are dropped.
class SteadyTicker {
 public:
  // With the first wait at second 0, ticks fall at 60, 120 and so on. If the loop is busy after
  // the first tick until 250, next_ moves from 120 to 300, keeping the rhythm.
  bool Wait(std::stop_token stop) {
    const auto now = std::chrono::steady_clock::now();
    if (next_ == std::chrono::steady_clock::time_point()) next_ = now + kScheduleTick;
    while (next_ <= now) next_ += kScheduleTick;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition variable and the predicate stays false, so only the
    // deadline or a stop request ends the wait.
    const bool stopped = cv.wait_until(lock, stop, next_, [] { return false; });
    (void)stopped;
    if (stop.stop_requested()) return false;
    next_ += kScheduleTick;
    return true;
  }

 private:
  // The default value means that no wait has begun yet.
  std::chrono::steady_clock::time_point next_;
};

// A failure to read the machine or its name gives an empty string, so the failure commands still
// run.
std::string HostNameOf(const ScheduleOptions& options) {
  if (options.host_name) return options.host_name();
  auto machine = platform::CurrentMachine();
  if (!machine) return "";
  auto name = platform::NewLinuxHostInfo(**machine)->GetComputerNameEx(
      platform::ComputerNamePhysicalDnsHostname);
  return name ? *name : "";
}

std::string WeekdaysText(const std::array<bool, 7>& days) {
  std::string out = "[";
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i) out += ",";
    out += days[i] ? "true" : "false";
  }
  return out + "]";
}

}  // namespace

void RunSchedule(Scheduler& scheduler, std::stop_token stop, const ScheduleOptions& options) {
  SteadyTicker ticker;
  auto wait = options.wait_tick ? options.wait_tick
                                : std::function<bool(std::stop_token)>(
                                      [&ticker](std::stop_token s) { return ticker.Wait(s); });
  const logx::Logger& log = scheduler.log();
  while (wait(stop)) {
    config::Settings settings;
    Time activated;
    {
      // Copies are taken so that the settings lock is not held during the checks and the start.
      std::shared_lock lock(scheduler.settings_mutex());
      settings = scheduler.settings_locked();
      activated = scheduler.schedule_activated_locked();
    }
    if (!settings.Schedule.Enabled) continue;
    {
      // Only a probe: the lock is released at the end of the block, because Start tries to take it
      // itself and would find it busy.
      std::unique_lock busy(scheduler.command_mutex(), std::try_to_lock);
      if (!busy.owns_lock()) continue;
    }
    if (scheduler.jobs().Status(false).JobRunning) continue;
    const Time last_backup = scheduler.LastBackupTime();
    const Time now = scheduler.clock().Now();
    if (!settings.Schedule.Due(now, last_backup, activated)) continue;

    log.Info("schedule firing backup", "time", settings.Schedule.Time, "weekdays",
             WeekdaysText(settings.Schedule.Weekdays), "last_backup_at",
             FormatRFC3339(last_backup));
    const ipc::Response reply = scheduler.Start("schedule", "");
    if (reply.OK) continue;
    // The job state is read again because a job may have begun since the check above; such a
    // refusal is no start failure.
    if (reply.Type != kCommandBusyType && !scheduler.jobs().Status(false).JobRunning) {
      ScheduledStartFailure(scheduler, stop, last_backup, reply.Error, settings, options);
    }
    log.Warn("scheduled backup not started", "error", reply.Error);
  }
}

void ScheduledStartFailure(Scheduler& scheduler, std::stop_token stop, Time last_backup,
                           const std::string& error_text, const config::Settings& settings,
                           const ScheduleOptions& options) {
  (void)last_backup;
  std::unique_lock busy(scheduler.command_mutex(), std::try_to_lock);
  if (!busy.owns_lock()) return;
  job::Manager& jobs = scheduler.jobs();
  if (jobs.Status(false).JobRunning) return;

  const Time now = scheduler.clock().Now();
  const std::string content =
      job::ScheduleFailureMarker(settings.Schedule, settings.Schedule.Occurrence(now));
  const std::string marker = scheduler.paths().Root + "/schedule_failure_notified";
  // While the occurrence stays due, the loop can be refused again on each tick. The matching
  // marker content then stops the repeat, so the commands run once per occurrence.
  if (auto old = ReadWholeFile(marker); old && AsString(*old) == content) return;
  // Written before the commands run, so an interruption afterwards cannot make them run twice.
  if (auto written = appdata::AtomicWrite(marker, AsBytes(content), 0600); !written) {
    scheduler.log().Error("cannot reserve failure command notification", "error", written.error());
    return;
  }

  auto opened = joblog::Begin(scheduler.paths().Logs, "schedule_start_failure", scheduler.clock());
  if (!opened) return;
  const joblog::Writer& run_log = *opened;
  run_log.Error("scheduled backup not started", "error", error_text);
  const commandrun::Env env{"failure", HostNameOf(options), "",
                            "not_run", error_text,          run_log.Path()};
  const std::string summary =
      options.run_commands ? options.run_commands(stop, run_log, settings.Commands, env)
                           : commandrun::Matching(stop, run_log, nullptr, settings.Commands, env);
  jobs.SetStartFailure(error_text, summary);
  run_log.Close("failed");
}

}  // namespace kv::scheduler
