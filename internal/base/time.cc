/*
 * Converts between a count of seconds and nanoseconds since 1970, calendar fields, and RFC 3339
 * text. Formatting shifts the time by the offset and splits it into UTC fields; parsing checks the
 * fields, joins them into a UTC time and takes the offset off again. Both directions rest on a
 * pair of day-count functions that are inverses of each other. Local time goes through the C
 * library instead.
 */
#include "internal/base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kv {
namespace {

constexpr std::int64_t kNs = 1000000000;

// Turns days since 1970-01-01 into a date. Years are counted from March, so the leap day falls at
// the end, and in eras of 400 years, which have 146097 days. Day 0 becomes 719468: era 4, day
// 135080 of the era, year 369, day 306 of that year, month index 10, which is January 1. The year
// 1969 is then raised to 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
}

// Rounds down where plain division rounds toward zero. Second -1 must fall on day -1, leaving
// 86399 seconds, or 23:59:59.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string FormatWithOffset(Time t, int offset, bool fraction) {
  CivilTime c = (t + std::chrono::seconds(offset)).UTC();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Trailing zeros are cut, so 500000000 nanoseconds print as .5, and a whole second prints no
  // fraction.
  if (fraction && c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that division works on a positive number: -19800 gives
    // -05:30.
    int a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

// Accepts exactly n ASCII digits, with no sign or space, and leaves out untouched on failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// The reverse of CivilFromDays, with the same March-based years. For 1970-01-01 it takes year
// 1969, day 306 and era day 135080, and arrives at 0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count is passed as nanoseconds, so FromUnix has to carry it into seconds.
  return FromUnix(0, ns);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNanos())));
}

std::int64_t Time::UnixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Times outside the 64-bit range are clamped to its ends. The limit stops one second short, so
  // adding nsec_ cannot overflow.
  if (sec_ > kMax / kNs - 1) return kMax;
  if (sec_ < -(kMax / kNs) + 1) return -kMax - 1;
  return sec_ * kNs + nsec_;
}

Time Time::operator+(std::chrono::nanoseconds d) const {
  std::int64_t n = d.count();
  // The sum of the nanosecond parts may be negative or reach a full second, which FromUnix must
  // carry.
  return FromUnix(sec_ + n / kNs, nsec_ + n % kNs);
}

std::chrono::nanoseconds Time::operator-(const Time& o) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ds = sec_ - o.sec_;
  if (ds > kMax / kNs - 1) return std::chrono::nanoseconds(kMax);
  if (ds < -(kMax / kNs) + 1) return std::chrono::nanoseconds(-kMax - 1);
  return std::chrono::nanoseconds(ds * kNs + (nsec_ - o.nsec_));
}

CivilTime Time::UTC() const {
  CivilTime c;
  std::int64_t days = FloorDiv(sec_, 86400);
  std::int64_t rem = sec_ - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // The remainder lies between -6 and 6, so adding 11 keeps it positive. Day 0 gives 4, with
  // Sunday as 0.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.utc_offset_seconds = 0;
  return c;
}

CivilTime Time::Local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  localtime_r(&tt, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900LL;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = nsec_;
  c.weekday = tm.tm_wday;
  c.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

Time FromCivilUTC(const CivilTime& c) {
  std::int64_t days = DaysFromCivil(c.year, c.month, c.day);
  return Time::FromUnix(days * 86400 + c.hour * 3600LL + c.minute * 60LL + c.second, c.nanosecond);
}

Time FromCivilLocal(const CivilTime& c, int isdst) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Tells mktime which reading of an hour repeated by a clock change is meant; a negative value
  // leaves the choice to the library.
  tm.tm_isdst = isdst;
  std::time_t tt = std::mktime(&tm);
  return Time::FromUnix(static_cast<std::int64_t>(tt), c.nanosecond);
}

std::string FormatRFC3339Nano(Time t) { return FormatWithOffset(t, 0, true); }
std::string FormatRFC3339NanoOffset(Time t, int off) { return FormatWithOffset(t, off, true); }
std::string FormatRFC3339(Time t) { return FormatWithOffset(t, 0, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  const Error bad("invalid RFC 3339 time: " + std::string(s));
  CivilTime c;
  int year;
  // The length is checked before any separator is indexed. The shortest form has 19 characters of
  // date and time plus a Z.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad;
  }
  c.year = year;
  if (!Digits(s, 5, 2, c.month) || !Digits(s, 8, 2, c.day) || !Digits(s, 11, 2, c.hour) ||
      !Digits(s, 14, 2, c.minute) || !Digits(s, 17, 2, c.second)) {
    return bad;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t n = pos - start;
    if (n == 0) return bad;
    // Scales to nanoseconds: .25 gives 25 with n = 2, and seven more zeros make 250000000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    c.nanosecond = static_cast<std::int32_t>(frac);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int hh, mm;
    if (!Digits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, mm) || hh > 23 || mm > 59) {
      return bad;
    }
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes the table. February has 29 there, and the leap
  // year test below settles that day.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1] || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return bad;
  }
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  if (c.month == 2 && c.day == 29 && !leap) return bad;
  // Local time is ahead of UTC for a positive offset, so it is subtracted: 00:00 at +05:30 is
  // 18:30 UTC the day before.
  return FromCivilUTC(c) - std::chrono::seconds(offset);
}

}  // namespace kv
