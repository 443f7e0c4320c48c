#pragma once

// Pieces of the service log that its tests reach directly.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/logx/logger.h"
#include "internal/logx/redacting_writer.h"

namespace kv::logx {

// Size at which Init moves a log aside, and how many moved-aside logs remain.
inline constexpr std::int64_t kRotateSize = 10485760;
inline constexpr std::size_t kRotatedKept = 5;

// Writes whole lines: the UTC time as "YYYY/MM/DD hh:mm:ss ", the text, a line feed,
// handed to the writer in one call. Its lock orders lines and is always taken before
// the writer's.
class LineLogger {
 public:
  LineLogger(Clock& clock, std::shared_ptr<RedactingWriter> writer)
      : clock_(clock), writer_(std::move(writer)) {}

  void Println(std::string_view text);

 private:
  std::mutex mu_;  // Held for one line: time stamp and write.
  Clock& clock_;
  const std::shared_ptr<RedactingWriter> writer_;
};

// A logger of `level` writing through `out`.
Logger MakeLogger(std::shared_ptr<LineLogger> out, int level);

// "YYYY/MM/DD hh:mm:ss " of `t` in UTC.
std::string LinePrefix(Time t);

// "YYYYMMDDThhmmssZ" of `t` in UTC.
std::string RotationStamp(Time t);

// Moves "<component>.log" in `logs_dir` aside when it holds kRotateSize bytes or
// more, stamped with `now`, and deletes the oldest "<component>-*.log" files by name
// until kRotatedKept remain. Every failure is ignored.
void Rotate(const std::string& logs_dir, std::string_view component, Time now);

}  // namespace kv::logx
