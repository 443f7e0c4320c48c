/*
 * Tests the marker text and the claims built on it, with a daily 09:00 schedule and a fixed time
 * of 08:00 UTC. The claim tests share one marker file per test, so the order of calls within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "internal/job/pipeline.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::job {
namespace {

class ScheduleFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker carries the local offset, so the zone is pinned to UTC to make the expected text
    // end in "Z".
    setenv("TZ", "UTC", 1);
    tzset();
    settings_.Schedule.Enabled = true;
    settings_.Schedule.Weekdays.fill(true);
    settings_.Schedule.Time = "09:00";
  }
  std::string Marker() {
    std::ifstream in(dir_.Join("notify/schedule_failure_notified"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  platform::testing::TempDir dir_;
  config::Settings settings_;
  const Time now_ = Time::FromUnix(1800000000);  // 2027-01-15 08:00 UTC
};

TEST_F(ScheduleFailureTest, MarkerBytes) {
  // At 08:00 the 09:00 start of the 15th is still ahead, so the occurrence is the one of the 14th.
  EXPECT_EQ(ScheduleFailureMarker(settings_.Schedule, settings_.Schedule.Occurrence(now_)),
            "{\"Schedule\":{\"enabled\":true,\"weekdays\":[true,true,true,true,true,true,true],"
            "\"time\":\"09:00\"},\"Occurrence\":\"2027-01-14T09:00:00Z\"}");
}

TEST_F(ScheduleFailureTest, OncePerOccurrenceAndAgainAfterAChange) {
  const std::string root = dir_.Join("notify");
  // The notify folder does not exist yet; this first claim creates it.
  EXPECT_TRUE(ClaimScheduleFailure(root, settings_, now_));
  EXPECT_EQ(Marker(),
            ScheduleFailureMarker(settings_.Schedule, settings_.Schedule.Occurrence(now_)));
  EXPECT_FALSE(ClaimScheduleFailure(root, settings_, now_));
  // 08:30 is still before 09:00, so the occurrence and the marker text are unchanged.
  EXPECT_FALSE(ClaimScheduleFailure(root, settings_, now_ + std::chrono::minutes(30)));
  // The next occurrence (09:00 on the 15th) claims again.
  EXPECT_TRUE(ClaimScheduleFailure(root, settings_, now_ + std::chrono::hours(2)));
  settings_.Schedule.Time = "10:00";
  // The schedule is part of the marker text, so a new time of day is enough to claim again at the
  // same moment.
  EXPECT_TRUE(ClaimScheduleFailure(root, settings_, now_ + std::chrono::hours(2)));
  EXPECT_FALSE(ClaimScheduleFailure(root, settings_, now_ + std::chrono::hours(2)));
}

TEST_F(ScheduleFailureTest, BlankRootAlwaysGrants) {
  EXPECT_TRUE(ClaimScheduleFailure("  ", settings_, now_));
  EXPECT_TRUE(ClaimScheduleFailure("  ", settings_, now_));
}

}  // namespace
}  // namespace kv::job
