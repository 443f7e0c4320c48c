/*
 * Works out when a weekly schedule last fell due and whether a backup is owed for it. The due
 * check validates the schedule, takes the latest occurrence up to now and compares it with the
 * later of the last backup and the activation. Each occurrence is a local wall-clock time turned
 * into an instant, with care for clock changes.
 */
#include "internal/config/schedule.h"

#include "internal/config/errors.h"

namespace kv::config {
namespace {

// Wide enough that every real UTC offset (at most about 16 hours either way) puts
// the candidates for a wall-clock reading between the two probes.
constexpr std::int64_t kProbeSeconds = 17 * 3600;

int OffsetAt(std::int64_t unix_seconds) {
  return kv::Time::FromUnix(unix_seconds).Local().utc_offset_seconds;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

kv::Time LocalMoment(std::int64_t year, int month, int day, int hour, int minute) {
  CivilTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  const std::int64_t wall = FromCivilUTC(c).UnixSeconds();
  const int before = OffsetAt(wall - kProbeSeconds);
  const int after = OffsetAt(wall + kProbeSeconds);
  const int library = FromCivilLocal(c).Local().utc_offset_seconds;
  bool found = false;
  std::int64_t best = 0;
  // Subtracting an offset from the reading gives a candidate instant, valid only if that offset is
  // in force then. A reading that occurs twice when clocks go back has two, and the earlier wins.
  for (int offset : {before, after, library}) {
    const std::int64_t t = wall - offset;
    if (OffsetAt(t) != offset) continue;  // this offset is not in force then
    if (!found || t < best) best = t;
    found = true;
  }
  // When clocks jump from 02:00 at +1 h to 03:00 at +2 h, 02:30 does not exist; with the earlier
  // offset it becomes 01:30 UTC, which reads as 03:30.
  if (!found) best = wall - before;  // inside a forward jump
  return kv::Time::FromUnix(best);
}

Result<> Schedule::Validate() const {
  if (Enabled) {
    bool any = false;
    for (bool d : Weekdays) any = any || d;
    if (!any) return ErrScheduleNoWeekday;
  }
  if (Time.size() != 5) return ErrScheduleTimeFormat;
  const std::string& t = Time;
  if (!Digit(t[0]) || !Digit(t[1]) || t[2] != ':' || !Digit(t[3]) || !Digit(t[4])) {
    return ErrScheduleTimeRange;
  }
  const int hour = (t[0] - '0') * 10 + (t[1] - '0');
  const int minute = (t[3] - '0') * 10 + (t[4] - '0');
  if (hour > 23 || minute > 59) return ErrScheduleTimeRange;
  return {};
}

kv::Time Schedule::Occurrence(kv::Time now) const {
  if (!Validate()) return {};
  const int hour = (Time[0] - '0') * 10 + (Time[1] - '0');
  const int minute = (Time[3] - '0') * 10 + (Time[4] - '0');
  const CivilTime local = now.Local();
  const std::int64_t today = DaysFromCivil(local.year, local.month, local.day);
  // Eight days, not seven: with only Monday chosen at 09:00 and now Monday 08:00, today's time is
  // still ahead and the answer lies 7 days back.
  for (int i = 0; i <= 7; ++i) {
    // The civil date i days back, read through the UTC calendar of midnight.
    const CivilTime date = kv::Time::FromUnix((today - i) * 86400).UTC();
    if (!Weekdays[static_cast<std::size_t>(date.weekday)]) continue;
    const kv::Time t = LocalMoment(date.year, date.month, date.day, hour, minute);
    if (t <= now) return t;
  }
  return {};
}

bool Schedule::Due(kv::Time now, kv::Time last_backup, kv::Time activated) const {
  if (!Enabled || !Validate()) return false;
  const kv::Time occurrence = Occurrence(now);
  const kv::Time reference = activated > last_backup ? activated : last_backup;
  // With neither a backup nor an activation there is nothing to measure from, so nothing is due.
  if (reference.IsZero()) return false;
  return occurrence > reference;
}

kv::Time Schedule::ActivationTime() const {
  if (ActivatedAt.empty()) return {};
  auto t = ParseRFC3339(ActivatedAt);
  // Text that does not parse counts as not activated.
  return t ? *t : kv::Time();
}

void Schedule::SetActivationTime(kv::Time t) {
  ActivatedAt = t.IsZero() ? std::string() : FormatRFC3339Nano(t);
}

}  // namespace kv::config
