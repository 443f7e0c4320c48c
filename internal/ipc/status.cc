/*
 * Converts the job status record to and from JSON through a single table that ties each key to its
 * field. Encoding and decoding share that table, so a key added or renamed there changes both
 * directions at once.
 */
#include "internal/ipc/status.h"

#include "internal/base/json_record.h"

namespace kv::ipc {
namespace {

// The table is a function-local static: built on the first call, with initialization that is
// thread-safe, and reused afterwards. The order of its entries is the order of the keys in the
// output.
const json::Record<Status>& StatusRecord() {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  // Lets a rate of 12.0 go out as 12, while 12.5 keeps its fraction.
  constexpr json::Options kRate{.number = json::Number::kWholeAsInteger};
  static const json::Record<Status> record(
      {
          Member("command_result", &Status::CommandResult, kOmitEmpty),
          Member("job_running", &Status::JobRunning),
          Member("anvil_running", &Status::AnvilRunning),
          Member("anvil_started", &Status::AnvilStarted, kOmitEmpty),
          Member("anvil_uptime_seconds", &Status::AnvilUptimeSeconds),
          Member("job_phase", &Status::JobPhase),
          Member("current_step", &Status::CurrentStep, kOmitEmpty),
          Member("current_file", &Status::CurrentFile),
          Member("files_done", &Status::FilesDone),
          Member("files_total", &Status::FilesTotal),
          Member("bytes_done", &Status::BytesDone),
          Member("bytes_total", &Status::BytesTotal),
          Member("bytes_per_sec", &Status::BytesPerSec, kRate),
          Member("files_per_sec", &Status::FilesPerSec, kRate),
          Member("eta_seconds", &Status::ETASeconds),
          Member("last_error", &Status::LastError),
          Member("last_result", &Status::LastResult, kOmitEmpty),
          Member("restore_pending", &Status::RestorePending),
          Member("scheduler_running", &Status::SchedulerRunning),
          Member("last_job", &Status::LastJob, kOmitEmpty),
          Member("log_level", &Status::LogLevel),
          Member("current_log_name", &Status::CurrentLogName, kOmitEmpty),
          Member("verification_status", &Status::VerificationStatus, kOmitEmpty),
      },
      {.not_object = "json: status is not an object"});
  return record;
}

}  // namespace

OrderedJson ToJson(const Status& s) { return StatusRecord().Encode(s); }

// Input that isn't an object, such as [1], fails with the table's "json: status is not an object".
Result<> FromJson(const JsonValue& j, Status& s) { return StatusRecord().Decode(j, s); }

}  // namespace kv::ipc
