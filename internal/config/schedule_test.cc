/*
 * Checks the weekly schedule's shape rules, the search for its latest occurrence, the due decision
 * and the stored activation time. Tests that depend on the local clock first skip when the zone is
 * not installed, then hold a ScopedTimeZone to the end of the body, because the code under test
 * reads the process's zone. Expected instants come from At, which works from UTC and a fixed
 * offset, so an error in the local-time code cannot appear on both sides of a comparison and
 * cancel out. Weekly builds the schedules, malformed ones included.
 */
#include "internal/config/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/testing/scoped_time_zone.h"
#include "internal/config/errors.h"

namespace kv::config {
namespace {

using kv::testing::ScopedTimeZone;

// Looks for the zone file itself, because the C library does not report an unknown TZ name but
// falls back to UTC. Without this check a machine lacking tzdata would fail the zone tests with
// shifted instants instead of skipping them.
bool HaveZone(const char* zone) {
  return std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone);
}

// The instant of a wall-clock reading at a fixed offset (hours east of UTC),
// computed without the local-time code under test.
kv::Time At(int y, int mo, int d, int h, int mi, int s, int offset_hours) {
  CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  // The reading is first taken as if it were UTC and then moved by the offset: 09:00 at +9 becomes
  // 00:00 UTC, and 03:30 at -4 becomes 07:30 UTC.
  return FromCivilUTC(c) - std::chrono::hours(offset_hours);
}
// Japan has no clock changes on the dates used here, so the fixed +9 holds for all of them.
kv::Time Tokyo(int y, int mo, int d, int h, int mi, int s = 0) { return At(y, mo, d, h, mi, s, 9); }

// Sunday = 0 ... Saturday = 6.
Schedule Weekly(std::vector<int> days, std::string time, bool enabled = true) {
  Schedule s;
  s.Enabled = enabled;
  // Each day is used directly as an index and must lie in 0 to 6. An empty list leaves all flags
  // false, which the cases without a weekday rely on.
  for (int d : days) s.Weekdays[static_cast<std::size_t>(d)] = true;
  s.Time = std::move(time);
  return s;
}
const std::vector<int> kEveryDay = {0, 1, 2, 3, 4, 5, 6};
constexpr int kMonday = 1, kSaturday = 6, kSunday = 0;

// What decides between the two time messages is the length. "9:00" has four bytes and "09:00 " has
// six, so both report the format; "12-30" and "1a:00" have five and get as far as the range check,
// although their fault is not a number out of range. The disabled "25:00" row shows that switching
// the schedule off lifts only the weekday rule.
TEST(ScheduleTest, Validate) {
  struct Case {
    Schedule schedule;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {Weekly({}, "09:00"), "実行する曜日を1つ以上選択してください"},
      {Weekly({}, "09:00", false), ""},
      {Weekly({}, "9:00"), "実行する曜日を1つ以上選択してください"},  // weekdays first
      {Weekly({kMonday}, "9:00"), "実行時刻はHH:MM形式で指定してください"},
      {Weekly({kMonday}, "09:00 "), "実行時刻はHH:MM形式で指定してください"},
      {Weekly({kMonday}, ""), "実行時刻はHH:MM形式で指定してください"},
      {Weekly({kMonday}, "24:00"), "実行時刻は00:00〜23:59で指定してください"},
      {Weekly({kMonday}, "12:60"), "実行時刻は00:00〜23:59で指定してください"},
      {Weekly({kMonday}, "1a:00"), "実行時刻は00:00〜23:59で指定してください"},
      {Weekly({kMonday}, "12-30"), "実行時刻は00:00〜23:59で指定してください"},
      {Weekly({}, "25:00", false), "実行時刻は00:00〜23:59で指定してください"},
      {Weekly({kMonday}, "00:00"), ""},
      {Weekly({kMonday}, "23:59"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("time " + c.schedule.Time + (c.schedule.Enabled ? " enabled" : " disabled"));
    auto r = c.schedule.Validate();
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Fatal, because the next line reads error(), which needs a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The table compares texts only; this checks that the error is also recognised by its kind.
  EXPECT_TRUE(Is(Weekly({kMonday}, "24:00").Validate().error(), ErrScheduleTimeRange));
}

struct OccurrenceCase {
  std::string name;
  Schedule schedule;
  kv::Time now;
  kv::Time want;  // zero: none
};

// The caller must still hold its ScopedTimeZone here, since Occurrence works out local dates
// during the call. A failed row does not stop the ones after it.
void CheckOccurrences(const std::vector<OccurrenceCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::Time got = c.schedule.Occurrence(c.now);
    EXPECT_EQ(got, c.want) << FormatRFC3339Nano(got) << " want " << FormatRFC3339Nano(c.want);
  }
}

// At Monday 08:59 today's 09:00 is still ahead, so the answer lies a full seven days back, which
// is why the search must reach the same weekday of last week. In the local-date row, Monday 08:30
// in Tokyo is Sunday 23:30 UTC; a search by UTC date would miss that day's 08:00.
TEST(ScheduleTest, OccurrenceTokyo) {
  if (!HaveZone("Asia/Tokyo")) GTEST_SKIP() << "no Asia/Tokyo zone (package tzdata)";
  ScopedTimeZone tz("Asia/Tokyo");
  // 2026-12-28 is a Monday.
  CheckOccurrences({
      {"before today's time: one week back", Weekly({kMonday}, "09:00"), Tokyo(2026, 12, 28, 8, 59),
       Tokyo(2026, 12, 21, 9, 0)},
      {"exactly now counts", Weekly({kMonday}, "09:00"), Tokyo(2026, 12, 28, 9, 0),
       Tokyo(2026, 12, 28, 9, 0)},
      {"a nanosecond before", Weekly({kMonday}, "09:00"),
       Tokyo(2026, 12, 28, 9, 0) - std::chrono::nanoseconds(1), Tokyo(2026, 12, 21, 9, 0)},
      {"every day, later time: yesterday", Weekly(kEveryDay, "23:30"), Tokyo(2026, 12, 28, 10, 0),
       Tokyo(2026, 12, 27, 23, 30)},
      {"local date, not the UTC date (Sunday in UTC)", Weekly({kMonday}, "08:00"),
       Tokyo(2026, 12, 28, 8, 30), Tokyo(2026, 12, 28, 8, 0)},
      {"back across the year", Weekly({kSaturday}, "09:00"), Tokyo(2027, 1, 1, 12, 0),
       Tokyo(2026, 12, 26, 9, 0)},
      {"midnight", Weekly({kMonday}, "00:00"), Tokyo(2026, 12, 28, 0, 0),
       Tokyo(2026, 12, 28, 0, 0)},
      {"disabled still has occurrences", Weekly({kMonday}, "09:00", false),
       Tokyo(2026, 12, 29, 0, 0), Tokyo(2026, 12, 28, 9, 0)},
      {"invalid time: none", Weekly({kMonday}, "25:00"), Tokyo(2026, 12, 28, 10, 0), kv::Time()},
      {"no weekday: none", Weekly({}, "09:00", false), Tokyo(2026, 12, 28, 10, 0), kv::Time()},
  });
}

// In the gap, 02:30 at -5 is 07:30 UTC, which the new clock shows as 03:30; at 03:10 EDT (07:10
// UTC) that moment is still to come, so the previous Sunday counts. In the overlap, the first
// 01:30 is 05:30 UTC. A `now` of 01:15 EST is 06:15 UTC, later than that occurrence although the
// clock shows an earlier time, so instants must be compared, not readings.
TEST(ScheduleTest, OccurrenceAcrossDaylightSavingTime) {
  if (!HaveZone("America/New_York")) GTEST_SKIP() << "no America/New_York zone (package tzdata)";
  ScopedTimeZone tz("America/New_York");
  // Hours east of UTC, hence negative. On 1 November the offset alone tells the first 01:30 from
  // the second.
  constexpr int kEST = -5, kEDT = -4;
  // 2026: clocks go 02:00 -> 03:00 on Sunday 8 March and 02:00 -> 01:00 on Sunday 1 November.
  CheckOccurrences({
      {"gap: 02:30 resolves to 03:30 EDT", Weekly({kSunday}, "02:30"),
       At(2026, 3, 8, 12, 0, 0, kEDT), At(2026, 3, 8, 3, 30, 0, kEDT)},
      {"gap: at 03:30 EDT it is due that day", Weekly({kSunday}, "02:30"),
       At(2026, 3, 8, 3, 30, 0, kEDT), At(2026, 3, 8, 3, 30, 0, kEDT)},
      {"gap: before 03:30 EDT the week before", Weekly({kSunday}, "02:30"),
       At(2026, 3, 8, 3, 10, 0, kEDT), At(2026, 3, 1, 2, 30, 0, kEST)},
      {"overlap: 01:30 resolves to the first (EDT) instant", Weekly({kSunday}, "01:30"),
       At(2026, 11, 1, 12, 0, 0, kEST), At(2026, 11, 1, 1, 30, 0, kEDT)},
      {"overlap: during the second pass still the first instant", Weekly({kSunday}, "01:30"),
       At(2026, 11, 1, 1, 15, 0, kEST), At(2026, 11, 1, 1, 30, 0, kEDT)},
      {"overlap: between the first 01:30 and the change", Weekly({kSunday}, "01:30"),
       At(2026, 11, 1, 1, 45, 0, kEDT), At(2026, 11, 1, 1, 30, 0, kEDT)},
      {"overlap: before the first 01:30 the week before", Weekly({kSunday}, "01:30"),
       At(2026, 11, 1, 1, 10, 0, kEDT), At(2026, 10, 25, 1, 30, 0, kEDT)},
      {"daily 09:00 keeps the wall clock after spring forward", Weekly(kEveryDay, "09:00"),
       At(2026, 3, 9, 8, 0, 0, kEDT), At(2026, 3, 8, 9, 0, 0, kEDT)},
      {"daily 09:00 on the day before the change is EST", Weekly(kEveryDay, "09:00"),
       At(2026, 3, 8, 8, 0, 0, kEDT), At(2026, 3, 7, 9, 0, 0, kEST)},
      {"daily 09:00 after fall back", Weekly(kEveryDay, "09:00"), At(2026, 11, 2, 8, 0, 0, kEST),
       At(2026, 11, 1, 9, 0, 0, kEST)},
  });
}

TEST(ScheduleTest, LocalMomentMatchesTheLocalClock) {
  if (!HaveZone("Europe/Berlin")) GTEST_SKIP() << "no Europe/Berlin zone (package tzdata)";
  ScopedTimeZone tz("Europe/Berlin");
  // 29 March 2026 02:00 -> 03:00 (CET +1 to CEST +2); 25 October 2026 03:00 -> 02:00.
  EXPECT_EQ(LocalMoment(2026, 3, 29, 2, 30), At(2026, 3, 29, 3, 30, 0, 2));
  // 02:30 happens at 00:30 UTC under +2 and again at 01:30 UTC under +1; the earlier one is
  // expected.
  EXPECT_EQ(LocalMoment(2026, 10, 25, 2, 30), At(2026, 10, 25, 2, 30, 0, 2));
  // Past the repeated hour the reading is unique again and already on winter time, so this is
  // 02:30 UTC.
  EXPECT_EQ(LocalMoment(2026, 10, 25, 3, 30), At(2026, 10, 25, 3, 30, 0, 1));
  EXPECT_EQ(LocalMoment(2026, 7, 1, 9, 0), At(2026, 7, 1, 9, 0, 0, 2));
}

// The occurrence must be later than the reference, not equal to it: a backup at exactly 09:00
// settles the 09:00 occurrence. After a backup on 28 December at 09:02, 4 January 08:59 still
// finds the occurrence of 28 December and is not due; one minute later the occurrence moves to 4
// January 09:00 and is.
TEST(ScheduleTest, DueTokyo) {
  if (!HaveZone("Asia/Tokyo")) GTEST_SKIP() << "no Asia/Tokyo zone (package tzdata)";
  ScopedTimeZone tz("Asia/Tokyo");
  const Schedule monday = Weekly({kMonday}, "09:00");
  // Older than the last backup in each row that uses it, so the backup is the reference there.
  const kv::Time month_before = Tokyo(2026, 11, 28, 12, 0);
  struct Case {
    std::string name;
    Schedule schedule;
    kv::Time now, last, activated;
    bool want;
  };
  const std::vector<Case> cases = {
      {"missed occurrence after last week's backup", monday, Tokyo(2026, 12, 28, 9, 1),
       Tokyo(2026, 12, 21, 9, 5), month_before, true},
      {"backup ran after the occurrence", monday, Tokyo(2026, 12, 28, 9, 3),
       Tokyo(2026, 12, 28, 9, 2), month_before, false},
      {"still not due the next Monday before 09:00", monday, Tokyo(2027, 1, 4, 8, 59),
       Tokyo(2026, 12, 28, 9, 2), month_before, false},
      {"due again the next Monday at 09:00", monday, Tokyo(2027, 1, 4, 9, 0),
       Tokyo(2026, 12, 28, 9, 2), month_before, true},
      {"backup exactly at the occurrence", monday, Tokyo(2026, 12, 28, 10, 0),
       Tokyo(2026, 12, 28, 9, 0), kv::Time(), false},
      {"activated after the occurrence, no backup", monday, Tokyo(2026, 12, 28, 10, 0), kv::Time(),
       Tokyo(2026, 12, 28, 9, 30), false},
      {"activated after the occurrence fires the next week", monday, Tokyo(2027, 1, 4, 9, 0),
       kv::Time(), Tokyo(2026, 12, 28, 9, 30), true},
      {"activation older than the backup is ignored", monday, Tokyo(2026, 12, 28, 9, 3),
       Tokyo(2026, 12, 28, 9, 2), Tokyo(2026, 12, 1, 0, 0), false},
      {"later activation wins over an older backup", monday, Tokyo(2026, 12, 28, 10, 0),
       Tokyo(2026, 12, 1, 0, 0), Tokyo(2026, 12, 28, 9, 30), false},
      {"both zero: never due", monday, Tokyo(2026, 12, 28, 9, 1), kv::Time(), kv::Time(), false},
      {"disabled", Weekly({kMonday}, "09:00", false), Tokyo(2026, 12, 28, 9, 1),
       Tokyo(2026, 12, 21, 9, 5), month_before, false},
      {"invalid time", Weekly({kMonday}, "25:00"), Tokyo(2026, 12, 28, 9, 1),
       Tokyo(2026, 12, 21, 9, 5), month_before, false},
      {"last backup weeks ago", Weekly({kMonday}, "09:00"), Tokyo(2026, 12, 28, 9, 1),
       Tokyo(2026, 11, 1, 0, 0), kv::Time(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schedule.Due(c.now, c.last, c.activated), c.want);
  }
}

TEST(ScheduleTest, DueFiresOnceAcrossFallBack) {
  if (!HaveZone("America/New_York")) GTEST_SKIP() << "no America/New_York zone (package tzdata)";
  ScopedTimeZone tz("America/New_York");
  const Schedule s = Weekly({kSunday}, "01:30");
  // One minute after the previous Sunday's occurrence, so that one is settled and only 1 November
  // can be due.
  const kv::Time last_week = At(2026, 10, 25, 1, 31, 0, -4);
  const kv::Time first = At(2026, 11, 1, 1, 30, 0, -4);
  EXPECT_TRUE(s.Due(first, last_week, kv::Time()));
  const kv::Time backup = first + std::chrono::minutes(2);
  // This is 06:30 UTC, but the occurrence stays at 05:30 UTC, before the backup at 05:32 UTC, so
  // nothing is due a second time.
  EXPECT_FALSE(s.Due(At(2026, 11, 1, 1, 30, 0, -5), backup, kv::Time()));  // the second 01:30
}

TEST(ScheduleTest, ActivationTime) {
  Schedule s;
  EXPECT_TRUE(s.ActivationTime().IsZero());
  // The half second shows that the fraction survives the round trip; it is written as .5, without
  // trailing zeros.
  s.SetActivationTime(kv::Time::FromUnix(1798502400, 500000000));
  EXPECT_EQ(s.ActivatedAt, "2026-12-29T00:00:00.5Z");
  EXPECT_EQ(s.ActivationTime(), kv::Time::FromUnix(1798502400, 500000000));
  // Unreadable text gives the zero time rather than an error, so Due then goes by the last backup
  // alone.
  s.ActivatedAt = "yesterday";
  EXPECT_TRUE(s.ActivationTime().IsZero());
  s.SetActivationTime(kv::Time());
  EXPECT_EQ(s.ActivatedAt, "");
}

}  // namespace
}  // namespace kv::config
