/*
 * Checks Time against fixed instants and by round trips: seconds and nanoseconds go out through
 * the RFC 3339 formatters or the civil fields and come back through the parser or FromCivilUTC.
 * Most cases hang on 1735787045, which is 2025-01-02T03:04:05Z, so one instant is seen with
 * different fractions and offsets. Equality compares seconds and nanoseconds together, so a round
 * trip that loses a nanosecond fails. The time zone test changes process-wide state, which Local
 * and FromCivilLocal read.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/testing/scoped_time_zone.h"

namespace kv {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  // Ties the constant in the header to the calendar arithmetic: 719162 days before 1970 times
  // 86400 gives -62135596800.
  EXPECT_EQ(DaysFromCivil(1, 1, 1) * 86400, Time::kZeroUnix);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, FormatsRFC3339WithNanoseconds) {
  struct Case {
    Time t;
    int offset;
    std::string nano;
    std::string seconds;
  };
  // The row at second -1 with 500000000 ns prints 23:59:59.5, because the fraction counts forward
  // from the second below, even before 1970. Rows with an offset leave the last column empty.
  const std::vector<Case> cases = {
      {Time::FromUnix(0), 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1735787045, 123456789), 0, "2025-01-02T03:04:05.123456789Z",
       "2025-01-02T03:04:05Z"},
      {Time::FromUnix(1735787045, 120000000), 0, "2025-01-02T03:04:05.12Z", "2025-01-02T03:04:05Z"},
      {Time::FromUnix(1735787045, 1), 0, "2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05Z"},
      {Time::FromUnix(1735787045, 500000000), 9 * 3600, "2025-01-02T12:04:05.5+09:00", ""},
      {Time::FromUnix(1735787045), -(5 * 3600 + 30 * 60), "2025-01-01T21:34:05-05:30", ""},
      {Time::FromUnix(-1, 500000000), 0, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400), 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300799, 999999999), 0, "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    // FormatRFC3339 takes no offset and prints UTC, so rows with another offset have no expected
    // text for it.
    if (c.offset == 0) {
      EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
      EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    }
    // Runs for offset 0 too, where the text must end in "Z" and not "+00:00".
    EXPECT_EQ(FormatRFC3339NanoOffset(c.t, c.offset), c.nano);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeTest, ParsesOffsetsAndFractions) {
  struct Case {
    std::string text;
    std::int64_t unix;
    std::int32_t nanos;
  };
  // The offset is subtracted to reach UTC: 00:30 at +01:00 on 1 January 2025 is 23:30Z on 31
  // December 2024, or 1735687800. The ten-digit fraction is accepted and yields 123456789 ns.
  const std::vector<Case> cases = {
      {"2025-01-02T03:04:05Z", 1735787045, 0},
      {"2025-01-02t03:04:05z", 1735787045, 0},
      {"2025-01-02T12:04:05+09:00", 1735787045, 0},
      {"2025-01-01T21:34:05-05:30", 1735787045, 0},
      {"2025-01-02T03:04:05+00:00", 1735787045, 0},
      {"2025-01-02T03:04:05.5Z", 1735787045, 500000000},
      {"2025-01-02T03:04:05.000000001Z", 1735787045, 1},
      {"2025-01-02T03:04:05.1234567891Z", 1735787045, 123456789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2025-01-01T00:30:00+01:00", 1735687800, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
  }
}

TEST(TimeTest, RefusesMalformedTimes) {
  // Near misses, mostly with one thing wrong: 2100 is no leap year because it is divisible by 100
  // but not by 400, second 60 is refused even though RFC 3339 allows leap seconds, and an offset
  // needs its colon.
  const std::vector<std::string> bad = {
      "",
      "2025-01-02",
      "2025-01-02T03:04:05",
      "2025-01-02 03:04:05Z",
      "2025-1-02T03:04:05Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-01-02T24:00:00Z",
      "2025-01-02T03:60:00Z",
      "2025-01-02T03:04:60Z",
      "2025-01-02T03:04:05.Z",
      "2025-01-02T03:04:05+0900",
      "2025-01-02T03:04:05+24:00",
      "2025-01-02T03:04:05Zjunk",
      "2025-01-02T03:04:05+09:00:00",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "invalid RFC 3339 time: " + text);
  }
}

TEST(TimeTest, RoundTripsAcrossTheRange) {
  // The step is 3650 days plus 12345 seconds, so the time of day shifts along with the date. The
  // bound is the first second of year 10000, which no longer fits a four-digit year.
  for (std::int64_t sec = Time::kZeroUnix; sec < 253402300800; sec += 86400LL * 3650 + 12345) {
    // 10 ns prints as ".00000001", which checks that dropping trailing zeros keeps the leading
    // ones.
    for (std::int32_t ns : {0, 1, 10, 999999999}) {
      Time t = Time::FromUnix(sec, ns);
      std::string text = FormatRFC3339Nano(t);
      SCOPED_TRACE(text);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, t);
      EXPECT_EQ(FromCivilUTC(t.UTC()), t);
    }
  }
}

TEST(TimeTest, CivilFieldsAndArithmetic) {
  CivilTime c = Time::FromUnix(1735787045, 7).UTC();
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 3);
  EXPECT_EQ(c.minute, 4);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 7);
  EXPECT_EQ(c.weekday, 4);             // Thursday
  EXPECT_EQ(Time().UTC().weekday, 1);  // 0001-01-01 was a Monday
  // 1969-12-31 was a Wednesday; a day count below zero must still give a weekday in 0..6.
  EXPECT_EQ(Time::FromUnix(-86400).UTC().weekday, 3);

  // Going below a whole second borrows from the seconds, so the nanosecond part stays in
  // 0..999999999.
  Time t = Time::FromUnix(0) - std::chrono::nanoseconds(1);
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(t + std::chrono::nanoseconds(1), Time::FromUnix(0));
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  // 2500000000 ns carries two seconds: 10 + 2 = 12, with 500000000 left over.
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnix(12, 500000000));
  EXPECT_EQ(Time::FromUnix(3, 5) - Time::FromUnix(1, 10), std::chrono::nanoseconds(1999999995));
  EXPECT_EQ(Time::FromUnix(1, 2).UnixNanos(), 1000000002);
  // The gap is about 62 billion seconds, while 64-bit nanoseconds reach about 9.2 billion, so the
  // difference clamps to the minimum.
  EXPECT_EQ(Time() - Time::FromUnix(0), std::chrono::nanoseconds::min());
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSystem(now).ToSystem(), now);
}

TEST(TimeTest, LocalTimeFollowsTz) {
  // POSIX TZ strings count hours west of UTC, so "-9" means nine hours east.
  kv::testing::ScopedTimeZone tz("JST-9");
  Time t = Time::FromUnix(1735787045, 42);
  CivilTime local = t.Local();
  EXPECT_EQ(local.hour, 12);
  EXPECT_EQ(local.utc_offset_seconds, 9 * 3600);
  EXPECT_EQ(local.nanosecond, 42);
  // mktime works in whole seconds, so equality here also shows that the 42 ns are carried past it.
  EXPECT_EQ(FromCivilLocal(local), t);
  EXPECT_EQ(FormatRFC3339NanoOffset(t, local.utc_offset_seconds),
            "2025-01-02T12:04:05.000000042+09:00");
}

}  // namespace
}  // namespace kv
