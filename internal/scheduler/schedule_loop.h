#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/base/time.h"
#include "internal/commandrun/commandrun.h"
#include "internal/config/settings.h"
#include "internal/joblog/runlog.h"

// The weekly schedule loop and the path of a scheduled start that was refused
// before any job existed.
namespace kv::scheduler {

class Scheduler;

// The period of the schedule loop.
inline constexpr std::chrono::seconds kScheduleTick{60};

// What the loop reaches outside the scheduler; the defaults are the service's own.
struct ScheduleOptions {
  // Waits for the next tick; false once `stop` is requested. Unset: a ticker of
  // kScheduleTick on the steady clock, whose first tick comes one period after
  // the loop starts.
  std::function<bool(std::stop_token stop)> wait_tick;
  // Runs the result commands whose condition matches (commandrun::Matching with no
  // start hook); unset means the real one.
  std::function<std::string(std::stop_token stop, const joblog::Writer& log,
                            const std::array<config::Command, 2>& commands,
                            const commandrun::Env& env)>
      run_commands;
  // The computer's host name, empty when it cannot be read; unset means the
  // machine description's.
  std::function<std::string()> host_name;
};

// The loop: on each tick, with the schedule enabled, the command lock free and no
// job running, when the schedule is due (config::Schedule::Due with the scheduler's
// clock, the last-backup time and the activation time) it logs "schedule firing
// backup" and starts a backup with trigger "schedule" and no password. A refusal
// other than "CommandBusy" while no job runs takes ScheduledStartFailure; every
// refusal is logged as WARN "scheduled backup not started". Returns once `stop`
// is requested.
void RunSchedule(Scheduler& scheduler, std::stop_token stop, const ScheduleOptions& options = {});

// A refused scheduled start, with the command lock held for its whole run (it
// returns at once when the lock is held or a job runs): claims the occurrence's
// marker schedule_failure_notified (returns when it already holds this
// occurrence, or when it cannot be written), opens a run log with trigger
// "schedule_start_failure", runs the failure commands once, records the refusal in
// the job status (SetStartFailure) and closes the log "failed".
void ScheduledStartFailure(Scheduler& scheduler, std::stop_token stop, Time last_backup,
                           const std::string& error_text, const config::Settings& settings,
                           const ScheduleOptions& options = {});

}  // namespace kv::scheduler
