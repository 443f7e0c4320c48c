#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/settings.h"
#include "internal/joblog/runlog.h"
#include "internal/platform/proc/job_object.h"

// Result commands: the user's programs that the service runs after a scheduled
// backup whose outcome matches their condition, each hidden, inside a job object
// that ends it with its children, under a time-out, with six environment variables
// that describe the run and its output captured.
namespace kv::commandrun {

// The names of the six variables that describe a run to a result command.
inline constexpr char kResultVar[] = "KELVORA_RESULT";
inline constexpr char kMachineNameVar[] = "KELVORA_MACHINE_NAME";
inline constexpr char kGenerationIDVar[] = "KELVORA_GENERATION_ID";
inline constexpr char kVerificationStatusVar[] = "KELVORA_VERIFICATION_STATUS";
inline constexpr char kErrorVar[] = "KELVORA_ERROR";
inline constexpr char kLogPathVar[] = "KELVORA_LOG_PATH";

// How much of each output stream a Result keeps.
inline constexpr std::size_t kOutputLimit = 65536;
// How long output collection goes on after the command ended (or was ended).
inline constexpr std::chrono::seconds kOutputGrace{6};

// The run a result command is told about, one variable each.
struct Env {
  std::string Result;        // KELVORA_RESULT: "success" or "failure"
  std::string MachineName;   // KELVORA_MACHINE_NAME: the computer's host name
  std::string GenerationID;  // KELVORA_GENERATION_ID: empty when none was written
  std::string
      VerificationStatus;  // KELVORA_VERIFICATION_STATUS: passed, failed, cancelled, not_run
  std::string Error;       // KELVORA_ERROR: the failed run's error text
  std::string LogPath;     // KELVORA_LOG_PATH: the run log, empty when none
};

// The outcome of one result command.
struct Result {
  // The process's exit code; -1 when no process ran.
  std::int64_t ExitCode = -1;
  // The first kOutputLimit bytes of each stream.
  std::string Stdout;
  std::string Stderr;
  // Why the command failed (validation, start, job object, a non-zero exit, the
  // time-out); empty on success.
  std::string Error;
  // The time-out ended the command.
  bool TimedOut = false;

  bool operator==(const Result&) const = default;
};

// The JSON form of a command test's reply: "exit_code", "stdout", "stderr",
// "error" (left out when empty), "timed_out", in that order. Decoding a value
// that is not an object fails with "json: cannot decode a non-object value into
// Result".
const json::Record<Result>& ResultRecord();
OrderedJson ToJson(const Result& result);

// What Run needs besides the command; the defaults serve the service.
struct Options {
  // The process facilities; null means platform::LocalProcesses().
  platform::Processes* processes = nullptr;
  // The service's own environment (NAME=value texts); none means this process's.
  std::optional<std::vector<std::string>> service_environment;
  // Output collection after the command's end.
  std::chrono::nanoseconds output_grace = kOutputGrace;
};

// Runs one command and waits for it: validates it strictly, starts its executable
// hidden and suspended with the command line of CommandLine, in the executable's
// folder, with Environment, inside a job object that kills on close, then resumes
// it. Ends the whole job with exit code 1 when the command's time-out passes or
// `stop` is requested, and collects output for at most `output_grace` after the
// process ended. Never fails: every failure is described in the Result (see its
// fields). When Run returns, no process of the job is left running.
Result Run(std::stop_token stop, const config::Command& command, const Env& env,
           const Options& options = {});

// Writes INFO "command finished" with slot, exit_code, timed_out, error, stdout and
// stderr, in that order. The command test passes slot 0.
void LogResult(const joblog::Writer& log, int slot, std::int64_t exit_code,
               const std::string& stdout_text, const std::string& stderr_text,
               const std::string& error, bool timed_out);

// Runs, one after the other, the slots (1, then 2) whose condition equals the
// outcome env.Result, when that is exactly "success" or "failure"; otherwise runs
// nothing. Before each command it calls `hook` (when set) and logs INFO "command
// started" with slot, condition and executable; after it, LogResult. Returns one
// entry "コマンド<slot>: <タイムアウト|失敗|成功>（終了コード<code>）" per command run,
// joined by " / "; empty when none ran.
std::string Matching(std::stop_token stop, const joblog::Writer& log,
                     const std::function<void()>& hook,
                     const std::array<config::Command, 2>& commands, const Env& env,
                     const Options& options = {});

// The command line of a command: the executable quoted by the Windows rules
// (QuoteArg), one blank, and the arguments unchanged (the blank also when they are
// empty).
std::string CommandLine(const config::Command& command);

// The Windows quoting of one argument: unchanged unless it holds a blank, tab,
// double quote or backslash; otherwise backslashes before a double quote doubled,
// each double quote escaped by a backslash, and in double quotes (with trailing
// backslashes doubled) when it holds a blank or tab. "" for an empty text.
std::string QuoteArg(std::string_view arg);

// The environment of a command: every entry of `service` whose name (the text before
// the first "=") is none of the six variable names, compared without regard to
// case, then the six variables of `env`.
std::vector<std::string> Environment(const std::vector<std::string>& service, const Env& env);

}  // namespace kv::commandrun
