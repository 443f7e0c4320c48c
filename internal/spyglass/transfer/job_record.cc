/*
 * Converts a JobRecord to JSON and back through one table of members, so writing and reading
 * cannot drift apart in their keys.
 */
#include "internal/spyglass/transfer/job_record.h"

#include "internal/base/json_record.h"

namespace kv::spyglass::transfer {
namespace {

const json::Record<JobRecord>& JobRecordTable() {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  // Built on the first call and shared by later ones; C++ makes that first construction
  // thread-safe. The order of the members is the order of the keys in the output.
  static const json::Record<JobRecord> record(
      {
          Member("id", &JobRecord::ID),
          Member("kind", &JobRecord::Kind, kOmitEmpty),
          Member("status", &JobRecord::Status),
          Member("error", &JobRecord::Error, kOmitEmpty),
          Member("done", &JobRecord::Done),
          Member("total", &JobRecord::Total),
          Member("bytes_done", &JobRecord::BytesDone),
          Member("bytes_total", &JobRecord::BytesTotal),
          Member("skipped", &JobRecord::Skipped),
          Member("started_at", &JobRecord::StartedAt),
          Member("completed_at", &JobRecord::CompletedAt, {.write = json::Write::kOmitAbsent}),
          Member("destination", &JobRecord::Destination, kOmitEmpty),
          Member("current", &JobRecord::Current, kOmitEmpty),
      },
      {.not_object = "json: cannot decode a job record: not an object", .null_keeps = true});
  return record;
}

}  // namespace

OrderedJson ToJson(const JobRecord& job) { return JobRecordTable().Encode(job); }

Result<JobRecord> DecodeJobRecord(const JsonValue& value) {
  // Decoding fills a default record in place, so keys missing from the input, or a null in place
  // of the object, leave the defaults standing.
  JobRecord job;
  KV_TRY(JobRecordTable().Decode(value, job));
  // A job that has not ended has no end, whatever zero form the writer gave it.
  if (job.CompletedAt && job.CompletedAt->IsZero()) job.CompletedAt.reset();
  return job;
}

}  // namespace kv::spyglass::transfer
