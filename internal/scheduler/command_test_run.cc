/*
 * Runs one command at once against a made-up backup result and replies with its output and exit
 * code. Test makes the checks that need no lock first, then takes the command lock and keeps it to
 * its return, so the job check, the run log and the command share one hold. The log is begun after
 * the refusals, so a refused test leaves no log behind.
 */
#include "internal/scheduler/command_test_run.h"

#include <memory>
#include <utility>

#include "internal/base/scope_exit.h"
#include "internal/joblog/runlog.h"
#include "internal/platform/core/machine.h"

namespace kv::scheduler {

CommandTester::CommandTester(std::string logs_dir, std::mutex& command_mu, job::Manager& jobs,
                             CommandTestOptions options)
    : logs_dir_(std::move(logs_dir)),
      command_mu_(command_mu),
      jobs_(jobs),
      options_(std::move(options)) {}

std::string CommandTester::HostName() const {
  if (options_.host != nullptr) {
    // A failed lookup becomes an empty name, so an unreadable host name does not stop the test.
    return options_.host->GetComputerNameEx(platform::ComputerNamePhysicalDnsHostname).value_or("");
  }
  auto machine = platform::CurrentMachine();
  if (!machine) return "";
  auto host = platform::NewLinuxHostInfo(**machine);
  return host->GetComputerNameEx(platform::ComputerNamePhysicalDnsHostname).value_or("");
}

ipc::Response CommandTester::Test(const ipc::Context& ctx, const ipc::Request& request) const {
  if (!ipc::CanManageCommands(ctx)) return ipc::ErrorResponse(kCommandTestNotPrivileged);
  if (!request.Command) return ipc::ErrorResponse(kCommandTestNoCommand);
  const config::Command& command = *request.Command;
  if (auto valid = command.Validate(true); !valid) {
    return ipc::ErrorResponse(valid.error().message());
  }

  std::unique_lock lock(command_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return ipc::ErrorResponse(kCommandTestBusy);
  // Checked under the lock: Scheduler::Start takes the same lock, so no backup can start that way
  // between this check and the command.
  if (jobs_.Status(false).JobRunning) return ipc::ErrorResponse(kCommandTestBackupRunning);

  Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
  auto begun = joblog::Begin(logs_dir_, kCommandTestTrigger, clock);
  if (!begun) return ipc::ErrorResponse(begun.error().message());
  const joblog::Writer log = *begun;
  // Declared after the lock and so destroyed before it: the log is closed before another test can
  // get in.
  ScopeExit close_log{[&] { log.Close(kCommandTestTrigger); }};

  // Condition "never" is simulated as "success", so such a command can still be tried out.
  const std::string simulated = command.Condition == "success" || command.Condition == "failure"
                                    ? command.Condition
                                    : "success";
  log.Info("command test started", "simulated_result", simulated, "executable", command.Executable);

  commandrun::Env env;
  env.Result = simulated;
  env.MachineName = HostName();
  env.VerificationStatus = "not_run";
  if (simulated == "failure") env.Error = kCommandTestFailureError;
  env.LogPath = log.Path();

  commandrun::Result result = commandrun::Run(ctx.stop, command, env, options_.run);
  commandrun::LogResult(log, 0, result.ExitCode, result.Stdout, result.Stderr, result.Error,
                        result.TimedOut);

  ipc::Response response;
  // The move comes after LogResult, which still reads the result's text.
  response.CommandResult = std::move(result);
  response.IPCVersion = ipc::kIPCVersion;
  response.Type = kCommandTestResultType;
  response.OK = true;
  response.LogName = log.Name();
  return response;
}

}  // namespace kv::scheduler
