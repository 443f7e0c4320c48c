#include "internal/spyglass/transfer/job_record.h"

namespace kv::spyglass::transfer {

OrderedJson ToJson(const JobRecord& job) {
  OrderedJson j = OrderedJson::object();
  j["id"] = job.ID;
  if (!job.Kind.empty()) j["kind"] = job.Kind;
  j["status"] = job.Status;
  if (!job.Error.empty()) j["error"] = job.Error;
  j["done"] = job.Done;
  j["total"] = job.Total;
  j["bytes_done"] = job.BytesDone;
  j["bytes_total"] = job.BytesTotal;
  j["skipped"] = job.Skipped;
  j["started_at"] = FormatRFC3339Nano(job.StartedAt);
  if (job.CompletedAt) j["completed_at"] = FormatRFC3339Nano(*job.CompletedAt);
  if (!job.Destination.empty()) j["destination"] = job.Destination;
  if (!job.Current.empty()) j["current"] = job.Current;
  return j;
}

Result<JobRecord> DecodeJobRecord(const JsonValue& v) {
  JobRecord job;
  if (v.is_null()) return job;
  if (!v.is_object()) return Error("json: cannot decode a job record: not an object");
  KV_TRY(ReadField(v, "id", job.ID));
  KV_TRY(ReadField(v, "kind", job.Kind));
  KV_TRY(ReadField(v, "status", job.Status));
  KV_TRY(ReadField(v, "error", job.Error));
  KV_TRY(ReadField(v, "done", job.Done));
  KV_TRY(ReadField(v, "total", job.Total));
  KV_TRY(ReadField(v, "bytes_done", job.BytesDone));
  KV_TRY(ReadField(v, "bytes_total", job.BytesTotal));
  KV_TRY(ReadField(v, "skipped", job.Skipped));
  KV_TRY(ReadTimeField(v, "started_at", job.StartedAt));
  Time completed;
  KV_TRY(ReadTimeField(v, "completed_at", completed));
  if (!completed.IsZero()) job.CompletedAt = completed;
  KV_TRY(ReadField(v, "destination", job.Destination));
  KV_TRY(ReadField(v, "current", job.Current));
  return job;
}

}  // namespace kv::spyglass::transfer
