#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kv {

// Broken-down calendar time.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
  int weekday = 1;             // 0 = Sunday; filled in by conversions
  int utc_offset_seconds = 0;  // east of UTC; filled in by conversions
};

// An instant with nanosecond precision. The default value is the zero time,
// 0001-01-01T00:00:00Z, which also serves as "unset" in records.
class Time {
 public:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  constexpr Time() = default;
  static constexpr Time FromUnix(std::int64_t sec, std::int64_t nsec = 0) {
    Time t;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    t.sec_ = sec;
    t.nsec_ = static_cast<std::int32_t>(nsec);
    return t;
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point ToSystem() const;

  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  constexpr std::int64_t UnixSeconds() const { return sec_; }
  constexpr std::int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch; saturates outside about 1678..2262.
  std::int64_t UnixNanos() const;

  Time operator+(std::chrono::nanoseconds d) const;
  Time operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  // Saturating difference.
  std::chrono::nanoseconds operator-(const Time& o) const;
  auto operator<=>(const Time&) const = default;

  CivilTime UTC() const;
  // Local time through localtime_r with the process's TZ.
  CivilTime Local() const;

 private:
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
};

// The instant of a civil time given in UTC (its offset and weekday are ignored).
Time FromCivilUTC(const CivilTime& c);
// The instant of a local wall-clock time through mktime with the process's TZ;
// `isdst` as mktime takes it (-1: let the library decide).
Time FromCivilLocal(const CivilTime& c, int isdst = -1);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, "Z".
std::string FormatRFC3339Nano(Time t);
// The same with the given offset east of UTC ("Z" for zero, else "+hh:mm").
std::string FormatRFC3339NanoOffset(Time t, int utc_offset_seconds);
// RFC 3339 in UTC without fraction.
std::string FormatRFC3339(Time t);
// Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or an offset.
Result<Time> ParseRFC3339(std::string_view text);

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);

}  // namespace kv
