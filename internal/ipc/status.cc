#include "internal/ipc/status.h"

#include "internal/ipc/json_fields.h"

namespace kv::ipc {

using internal::JsonNumber;
using internal::PutOmitEmpty;

OrderedJson ToJson(const Status& s) {
  OrderedJson j = OrderedJson::object();
  PutOmitEmpty(j, "command_result", s.CommandResult);
  j["job_running"] = s.JobRunning;
  j["anvil_running"] = s.AnvilRunning;
  PutOmitEmpty(j, "anvil_started", s.AnvilStarted);
  j["anvil_uptime_seconds"] = s.AnvilUptimeSeconds;
  j["job_phase"] = s.JobPhase;
  PutOmitEmpty(j, "current_step", s.CurrentStep);
  j["current_file"] = s.CurrentFile;
  j["files_done"] = s.FilesDone;
  j["files_total"] = s.FilesTotal;
  j["bytes_done"] = s.BytesDone;
  j["bytes_total"] = s.BytesTotal;
  j["bytes_per_sec"] = JsonNumber(s.BytesPerSec);
  j["files_per_sec"] = JsonNumber(s.FilesPerSec);
  j["eta_seconds"] = s.ETASeconds;
  j["last_error"] = s.LastError;
  PutOmitEmpty(j, "last_result", s.LastResult);
  j["restore_pending"] = s.RestorePending;
  j["scheduler_running"] = s.SchedulerRunning;
  PutOmitEmpty(j, "last_job", s.LastJob);
  j["log_level"] = s.LogLevel;
  PutOmitEmpty(j, "current_log_name", s.CurrentLogName);
  PutOmitEmpty(j, "verification_status", s.VerificationStatus);
  return j;
}

Result<> FromJson(const JsonValue& j, Status& s) {
  if (!j.is_object()) return Error("json: status is not an object");
  KV_TRY(ReadField(j, "command_result", s.CommandResult));
  KV_TRY(ReadField(j, "job_running", s.JobRunning));
  KV_TRY(ReadField(j, "anvil_running", s.AnvilRunning));
  KV_TRY(ReadField(j, "anvil_started", s.AnvilStarted));
  KV_TRY(ReadField(j, "anvil_uptime_seconds", s.AnvilUptimeSeconds));
  KV_TRY(ReadField(j, "job_phase", s.JobPhase));
  KV_TRY(ReadField(j, "current_step", s.CurrentStep));
  KV_TRY(ReadField(j, "current_file", s.CurrentFile));
  KV_TRY(ReadField(j, "files_done", s.FilesDone));
  KV_TRY(ReadField(j, "files_total", s.FilesTotal));
  KV_TRY(ReadField(j, "bytes_done", s.BytesDone));
  KV_TRY(ReadField(j, "bytes_total", s.BytesTotal));
  KV_TRY(internal::ReadDouble(j, "bytes_per_sec", s.BytesPerSec));
  KV_TRY(internal::ReadDouble(j, "files_per_sec", s.FilesPerSec));
  KV_TRY(ReadField(j, "eta_seconds", s.ETASeconds));
  KV_TRY(ReadField(j, "last_error", s.LastError));
  KV_TRY(ReadField(j, "last_result", s.LastResult));
  KV_TRY(ReadField(j, "restore_pending", s.RestorePending));
  KV_TRY(ReadField(j, "scheduler_running", s.SchedulerRunning));
  KV_TRY(ReadField(j, "last_job", s.LastJob));
  KV_TRY(ReadField(j, "log_level", s.LogLevel));
  KV_TRY(ReadField(j, "current_log_name", s.CurrentLogName));
  KV_TRY(ReadField(j, "verification_status", s.VerificationStatus));
  return {};
}

}  // namespace kv::ipc
