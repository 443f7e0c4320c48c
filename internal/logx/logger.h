#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/logx/value.h"

namespace kv::logx {

// Level numbers: a logger writes the calls whose level is at least its own.
inline constexpr int kLevelDebug = 0;
inline constexpr int kLevelInfo = 1;
inline constexpr int kLevelWarn = 2;
inline constexpr int kLevelError = 3;

class LineLogger;
class RedactingWriter;

// The leveled key-value writer of the service log. Each call writes one line:
//   2025/01/02 03:04:05 level=INFO msg="scheduler started" component="ipc"
// the UTC time, the level name, the quoted message and, for each key and value pair,
// the key's text form, "=" and the quoted value; message and values pass through
// Redact first and the whole line again before it reaches the file.
//
// A default-constructed Logger is the null logger: every call does nothing. Copies
// share one output. Thread-safe: any number of threads may log at once, and each
// line is written whole in one write call. Failures to write are not reported.
class Logger {
 public:
  Logger() = default;

  // False for the null logger.
  explicit operator bool() const { return out_ != nullptr; }
  // The lowest level written.
  int level() const { return level_; }

  // `pairs` alternate keys and values (texts, integers, booleans, errors, lists of
  // texts); a trailing key without a value is dropped. Nothing is formatted when the
  // level is below the logger's.
  template <class... Pairs>
  void Debug(std::string_view msg, const Pairs&... pairs) const {
    Log(kLevelDebug, msg, pairs...);
  }
  template <class... Pairs>
  void Info(std::string_view msg, const Pairs&... pairs) const {
    Log(kLevelInfo, msg, pairs...);
  }
  template <class... Pairs>
  void Warn(std::string_view msg, const Pairs&... pairs) const {
    Log(kLevelWarn, msg, pairs...);
  }
  template <class... Pairs>
  void Error(std::string_view msg, const Pairs&... pairs) const {
    Log(kLevelError, msg, pairs...);
  }

 private:
  friend Logger MakeLogger(std::shared_ptr<LineLogger> out, int level);
  Logger(std::shared_ptr<LineLogger> out, int level) : out_(std::move(out)), level_(level) {}

  template <class... Pairs>
  void Log(int level, std::string_view msg, const Pairs&... pairs) const {
    if (!out_ || level < level_) return;
    if constexpr (sizeof...(Pairs) == 0) {
      Emit(level, msg, {});
    } else {
      const Value values[] = {Value(pairs)...};
      Emit(level, msg, values);
    }
  }
  void Emit(int level, std::string_view msg, std::span<const Value> pairs) const;

  std::shared_ptr<LineLogger> out_;
  int level_ = kLevelInfo;
};

// The open log file that Init hands to its caller, who closes it at exit. After
// Close (or destruction) the loggers that write to it drop their lines silently.
// Move-only.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(std::shared_ptr<RedactingWriter> writer) : writer_(std::move(writer)) {}
  LogFile(LogFile&&) noexcept = default;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Closes quietly.
  ~LogFile();

  // Closes the file and returns the close error. Closing again does nothing.
  Result<> Close();

 private:
  std::shared_ptr<RedactingWriter> writer_;
};

// What Init opens: the logger and the file behind it.
struct OpenedLog {
  Logger logger;
  LogFile file;
};

// The level number of a level text, compared after lower-casing: "debug" and
// "trace" give kLevelDebug, "warn" kLevelWarn, "error" kLevelError, anything else
// (also "", "warning") kLevelInfo.
int ParseLevel(std::string_view text);

// Opens the service log of `component` in the native folder `logs_dir`:
// creates the folder with its parents (0700), moves a log of 10 MiB or more aside
// under "<component>-<YYYYMMDDThhmmssZ>.log" keeping the five newest of those,
// then opens "<component>.log" for appending (created 0600). `level` is a level
// text as ParseLevel takes it. Lines carry `clock`'s time, which must outlive
// the logger. Fails with the folder-creation or open error; rotation never fails.
Result<OpenedLog> Init(const std::string& logs_dir, std::string_view component,
                       std::string_view level, Clock& clock = SystemClock());

}  // namespace kv::logx
