/*
 * Runs the configured commands whose condition equals the outcome of a run and reports on them in
 * JSON, log lines and one summary string. Matching walks the two command slots in order, calls the
 * hook and Run for each match, passes the outcome to LogResult and joins the SummaryEntry texts
 * with " / ". ResultRecord is the single table behind the JSON form of a Result.
 */
#include "internal/commandrun/commandrun.h"
#include "internal/commandrun/commandrun_internal.h"

namespace kv::commandrun {

const json::Record<Result>& ResultRecord() {
  using json::Member;
  static const json::Record<Result> record(
      {
          Member("exit_code", &Result::ExitCode),
          Member("stdout", &Result::Stdout),
          Member("stderr", &Result::Stderr),
          Member("error", &Result::Error, {.write = json::Write::kOmitEmpty}),
          Member("timed_out", &Result::TimedOut),
      },
      {.not_object = "json: cannot decode a non-object value into Result"});
  return record;
}

OrderedJson ToJson(const Result& result) { return ResultRecord().Encode(result); }

void LogResult(const joblog::Writer& log, int slot, std::int64_t exit_code,
               const std::string& stdout_text, const std::string& stderr_text,
               const std::string& error, bool timed_out) {
  log.Info("command finished", "slot", slot, "exit_code", exit_code, "timed_out", timed_out,
           "error", error, "stdout", stdout_text, "stderr", stderr_text);
}

std::string SummaryEntry(int slot, const Result& result) {
  // The timeout is tested first because Run fills Error for it too. An exit code of 3 comes with
  // the error "exit status 3", so slot 1 then reads コマンド1: 失敗（終了コード3）.
  const char* word = result.TimedOut ? "タイムアウト" : !result.Error.empty() ? "失敗" : "成功";
  return "コマンド" + std::to_string(slot) + ": " + word + "（終了コード" +
         std::to_string(result.ExitCode) + "）";
}

std::string Matching(std::stop_token stop, const joblog::Writer& log,
                     const std::function<void()>& hook,
                     const std::array<config::Command, 2>& commands, const Env& env,
                     const Options& options) {
  // With any other result no command runs, and the summary is empty, just as when no condition
  // matches.
  if (env.Result != "success" && env.Result != "failure") return "";
  std::string summary;
  for (int slot = 1; slot <= 2; ++slot) {
    // Slots count from 1 in logs and summary, while the array counts from 0.
    const config::Command& command = commands[slot - 1];
    if (command.Condition != env.Result) continue;
    if (hook) hook();
    log.Info("command started", "slot", slot, "condition", command.Condition, "executable",
             command.Executable);
    Result result = Run(stop, command, env, options);
    LogResult(log, slot, result.ExitCode, result.Stdout, result.Stderr, result.Error,
              result.TimedOut);
    if (!summary.empty()) summary += " / ";
    summary += SummaryEntry(slot, result);
  }
  return summary;
}

}  // namespace kv::commandrun
