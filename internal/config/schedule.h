#pragma once

#include <array>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kv::config {

// The weekly backup schedule, kept under "schedule" in settings.json: the weekdays
// and one time of day at which a scheduled backup is due, and the moment from which
// the schedule counts (its activation time). A plain value, copied where it is used.
//
// Moments are kv::Time instants; "local" means the calendar and wall clock of the
// process's time zone (TZ, through localtime_r). Two rules settle wall-clock times
// that do not map to exactly one instant:
// - A time inside a gap where the clocks jump forward resolves to the instant that
//   reading has under the offset in force before the jump, which lies as far past
//   the jump as the time lay past its start: with clocks going from 02:00 to 03:00,
//   02:30 resolves to 03:30 on the new clock. A scheduled time is never skipped.
// - A time that occurs twice where the clocks fall back resolves to its earlier
//   instant (the first 01:30), so such a schedule fires once, not twice.
struct Schedule {
  // Scheduled backups are on.
  bool Enabled = false;
  // Index 0 Sunday, 1 Monday, ... 6 Saturday.
  std::array<bool, 7> Weekdays{};
  // Time of day on the local clock, HH:MM on the 24-hour clock.
  std::string Time = "09:00";
  // The activation time as stored: RFC 3339 in UTC with nanoseconds, or empty.
  std::string ActivatedAt;

  // Shape rules, first failure only: an enabled schedule needs a weekday
  // (ErrScheduleNoWeekday); Time must be five bytes (ErrScheduleTimeFormat) and a
  // time of day 00:00 to 23:59 (ErrScheduleTimeRange), enabled or not.
  Result<> Validate() const;

  // The latest scheduled moment at or before `now` within today and the seven days
  // before it (local calendar), or the zero time when the schedule is invalid or no
  // weekday qualifies. `Enabled` is not looked at.
  kv::Time Occurrence(kv::Time now) const;

  // Whether a scheduled backup should start at `now`: the schedule is enabled and
  // valid, and its occurrence lies strictly after the reference moment, which is
  // `activated` when that is later than `last_backup`, else `last_backup`. Never due
  // when both are the zero time.
  bool Due(kv::Time now, kv::Time last_backup, kv::Time activated) const;

  // ActivatedAt parsed; the zero time when it is empty or cannot be read.
  kv::Time ActivationTime() const;
  // Sets ActivatedAt to `t` in UTC with nanoseconds; the zero time clears it.
  void SetActivationTime(kv::Time t);

  bool operator==(const Schedule&) const = default;
};

// The instant of the local wall-clock time `hour`:`minute`:00 on the given date,
// resolved in gaps and overlaps as described at Schedule.
kv::Time LocalMoment(std::int64_t year, int month, int day, int hour, int minute);

}  // namespace kv::config
