#pragma once

#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/commandrun/commandrun.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"
#include "internal/job/manager.h"
#include "internal/platform/sys/host_info.h"

// The TestCommand request: runs one result command at once, as if a backup had
// ended with the result the command's condition names, with a run log of its own.
namespace kv::scheduler {

// The trigger and the closing result word of a command test's run log.
inline constexpr char kCommandTestTrigger[] = "command_test";

// The refusals of a command test, sent as the text of an "Error" reply.
inline constexpr char kCommandTestNotPrivileged[] = "コマンドのテスト実行には管理者権限が必要です";
inline constexpr char kCommandTestNoCommand[] = "コマンドを指定してください";
inline constexpr char kCommandTestBusy[] = "コマンドを実行中です";
inline constexpr char kCommandTestBackupRunning[] =
    "バックアップ実行中はコマンドをテストできません";
// KELVORA_ERROR of a test that simulates a failed backup.
inline constexpr char kCommandTestFailureError[] = "テスト用のバックアップ失敗";

// The reply type of a command test that ran.
inline constexpr char kCommandTestResultType[] = "CommandTestResult";

// What a command test needs of the service besides the request.
struct CommandTestOptions {
  // The clock of the run log's name and lines; null means SystemClock().
  Clock* clock = nullptr;
  // The source of the computer's host name; null means the host facts of the
  // process's machine description (platform::CurrentMachine()).
  platform::HostInfo* host = nullptr;
  // How the command runs (process facilities, the service's environment).
  commandrun::Options run;
};

// Answers TestCommand for the scheduler. `logs_dir` is the service's logs folder;
// `command_mu` is the scheduler's command lock, which is only ever tried; `jobs` is
// the job manager. All three must outlive the tester. Test may be called from any
// number of connection threads at once.
class CommandTester {
 public:
  CommandTester(std::string logs_dir, std::mutex& command_mu, job::Manager& jobs,
                CommandTestOptions options = {});

  // In order, each refusal an ErrorResponse with its text:
  // 1. a context without the privileged flag: kCommandTestNotPrivileged;
  // 2. no command in the request: kCommandTestNoCommand;
  // 3. the command fails the strict command check: the check's text;
  // 4. the command lock is held: kCommandTestBusy (the lock is held from here on and
  //    released on every way out);
  // 5. a backup job runs: kCommandTestBackupRunning;
  // 6. no run log can be begun (trigger "command_test"): that error's text.
  // Then the run log gets INFO "command test started" (simulated_result,
  // executable), the command runs through commandrun::Run with `ctx.stop` and the
  // Env of a simulated run (Result: the condition when "success" or "failure",
  // else "success"; MachineName: the host name, empty when unreadable;
  // GenerationID empty; VerificationStatus "not_run"; Error kCommandTestFailureError
  // for a simulated failure; LogPath: the run log's path), its result is logged with
  // slot 0 and the run log closed with "command_test". Replies
  // "CommandTestResult", ok true, with command_result and log_name. What the
  // command itself did (a failure, a time-out, no start) is told by the result,
  // never by an "Error" reply.
  ipc::Response Test(const ipc::Context& ctx, const ipc::Request& request) const;

 private:
  // The computer's host name, or "" when it cannot be read.
  std::string HostName() const;

  std::string logs_dir_;
  std::mutex& command_mu_;
  job::Manager& jobs_;
  CommandTestOptions options_;
};

}  // namespace kv::scheduler
