#pragma once

// Pieces of the run logs that the tests reach directly.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/logx/value.h"

namespace kv::joblog {

// "backup-" + YYYYMMDDThhmmss.mmmZ of `t` in UTC + ".log".
std::string RunLogName(Time t);

// The start time of a run-log name: "backup-" and ".log" removed when present, the
// rest read as YYYYMMDDThhmmss.mmmZ or YYYYMMDDThhmmssZ in UTC; none otherwise.
std::optional<Time> ParseRunName(std::string_view name);

// One run-log line with its line feed: the UTC time as "YYYY-MM-DD hh:mm:ss", the
// level, the redacted and quoted message, and each key with its redacted and quoted
// value.
std::string FormatLine(Time t, std::string_view level, std::string_view msg,
                       std::span<const logx::Value> pairs);

}  // namespace kv::joblog
