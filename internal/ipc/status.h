#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace kv::ipc {

// The job status record that GetStatus sends; the job manager fills it. Keys in
// field order; "command_result", "anvil_started", "current_step", "last_result",
// "last_job", "current_log_name" and "verification_status" are omitted when
// empty, every other key is always written.
struct Status {
  std::string CommandResult;  // summary of the last run's result commands
  bool JobRunning = false;
  bool AnvilRunning = false;  // the same as JobRunning
  std::string AnvilStarted;   // local start time of the current or last job
  std::int64_t AnvilUptimeSeconds = 0;
  std::string JobPhase;  // "idle" when no job runs
  std::string CurrentStep;
  std::string CurrentFile;
  std::int64_t FilesDone = 0;
  std::int64_t FilesTotal = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  double BytesPerSec = 0;
  double FilesPerSec = 0;
  std::int64_t ETASeconds = 0;  // -1 when unknown
  std::string LastError;
  std::string LastResult;
  bool RestorePending = false;
  bool SchedulerRunning = false;
  std::string LastJob;  // "<generation ID> (<local time>)"
  std::string LogLevel;
  std::string CurrentLogName;
  std::string VerificationStatus;

  bool operator==(const Status&) const = default;
};

// The JSON form above. A rate without a fraction is written as an integer ("0",
// "12"), any other as the shortest decimal that reads back the same.
OrderedJson ToJson(const Status& status);
Result<> FromJson(const JsonValue& json, Status& status);

}  // namespace kv::ipc
