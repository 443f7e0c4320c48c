#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace kv::spyglass::transfer {

// The states of a job.
inline constexpr char kJobRunning[] = "running";
inline constexpr char kJobCompleted[] = "completed";
inline constexpr char kJobError[] = "error";
inline constexpr char kJobCancelled[] = "cancelled";

// The public fields of one background job: a verification of the browse-and-restore
// host or a local restore of the app, in one form so that both kinds stand in one
// list.
struct JobRecord {
  std::string ID;
  std::string Kind;
  // kJobRunning, kJobCompleted, kJobError or kJobCancelled.
  std::string Status;
  std::string Error;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  std::int64_t Skipped = 0;
  Time StartedAt;
  std::optional<Time> CompletedAt;
  std::string Destination;
  std::string Current;
};

// {"id", "kind" (left out when empty), "status", "error" (left out when empty),
// "done", "total", "bytes_done", "bytes_total", "skipped", "started_at",
// "completed_at" (left out while absent), "destination" and "current" (left out
// when empty)}; times in UTC, RFC 3339 with nanoseconds.
OrderedJson ToJson(const JobRecord& job);

// Decodes a job record leniently: keys match without regard to case, keys the
// record does not have are dropped, null is an empty record, and a zero or absent
// "completed_at" leaves CompletedAt absent. Fails with "json: cannot decode a job
// record: not an object" or "KEY: cause".
Result<JobRecord> DecodeJobRecord(const JsonValue& value);

}  // namespace kv::spyglass::transfer
