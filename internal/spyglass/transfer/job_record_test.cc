/*
 * Pins the exact JSON text of a job record and the leniency of its decoder. RoundTrip encodes,
 * compares, decodes and encodes again; DecodeEdges feeds in null, a zero end time, a list and a
 * member of the wrong type.
 */
#include "internal/spyglass/transfer/job_record.h"

#include <gtest/gtest.h>

namespace kv::spyglass::transfer {
namespace {

// What one host writes, the other reads back and writes again byte for byte.
TEST(JobRecord, RoundTrip) {
  JobRecord full;
  full.ID = "local-00ff";
  full.Kind = "restore";
  full.Status = kJobError;
  full.Error = "disk full";
  full.Done = 3;
  full.Total = 4;
  full.BytesDone = 1 << 20;
  full.BytesTotal = 1 << 21;
  full.Skipped = 1;
  // The 500 is nanoseconds, printed as ".0000005" with the trailing zeros dropped.
  full.StartedAt = Time::FromUnix(1700000000, 500);
  full.CompletedAt = Time::FromUnix(1700000060);
  full.Destination = "D:\\restore";
  full.Current = "Users\\a.txt";
  // Sets only three fields, to show which keys vanish when empty and that zero counts are still
  // written.
  JobRecord bare;
  bare.ID = "4f2a";
  bare.Status = kJobRunning;
  bare.StartedAt = Time::FromUnix(1700000000);

  struct Case {
    JobRecord job;
    const char* json;
  };
  const Case cases[] = {
      {full, R"({"id":"local-00ff","kind":"restore","status":"error","error":"disk full","done":3,)"
             R"("total":4,"bytes_done":1048576,"bytes_total":2097152,"skipped":1,)"
             R"("started_at":"2023-11-14T22:13:20.0000005Z","completed_at":"2023-11-14T22:14:20Z",)"
             R"("destination":"D:\\restore","current":"Users\\a.txt"})"},
      {bare, R"({"id":"4f2a","status":"running","done":0,"total":0,"bytes_done":0,"bytes_total":0,)"
             R"("skipped":0,"started_at":"2023-11-14T22:13:20Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonCompact(ToJson(c.job)), c.json);
    auto parsed = ParseJson(c.json);
    ASSERT_TRUE(parsed.has_value());
    auto back = DecodeJobRecord(*parsed);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Comparing the text again covers every written field without an equality operator on
    // JobRecord.
    EXPECT_EQ(JsonCompact(ToJson(*back)), c.json);
  }
}

TEST(JobRecord, DecodeEdges) {
  auto null_job = DecodeJobRecord(*ParseJson("null"));
  ASSERT_TRUE(null_job.has_value());
  EXPECT_TRUE(null_job->ID.empty());

  // Three leniencies in one input: "ID" matches the key "id", "extra" is dropped, and the first
  // instant of year 1 is the zero time, which becomes an absent end.
  auto zero_end =
      DecodeJobRecord(*ParseJson(R"({"ID":"x","completed_at":"0001-01-01T00:00:00Z","extra":1})"));
  ASSERT_TRUE(zero_end.has_value());
  EXPECT_EQ(zero_end->ID, "x");
  EXPECT_FALSE(zero_end->CompletedAt.has_value());

  auto list = DecodeJobRecord(*ParseJson("[]"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "json: cannot decode a job record: not an object");

  auto bad = DecodeJobRecord(*ParseJson(R"({"done":"three"})"));
  ASSERT_FALSE(bad.has_value());
  // Only the key in front is fixed here; the cause after it may change its wording.
  EXPECT_TRUE(bad.error().message().starts_with("done: ")) << bad.error().message();
}

}  // namespace
}  // namespace kv::spyglass::transfer
