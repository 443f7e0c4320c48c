#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logx/value.h"

// Run logs: one text file per backup run, command test or refused scheduled start,
// in the runs folder under the service's logs folder, one key-value line per event
// with the service log's redaction, flushed to disk after every line.
namespace kv::joblog {

// The name of the runs folder inside the logs folder, and of the marker file in it
// that names the run log being written.
inline constexpr char kRunsFolder[] = "runs";
inline constexpr char kMarkerName[] = "current";
// How many run logs Close keeps besides the marked one.
inline constexpr int kKeep = 10;
// Read returns at most this many bytes of a file.
inline constexpr std::int64_t kReadLimit = 2097152;
// The line Read puts before a tail that it cut.
inline constexpr char kTruncatedMarker[] = "…(先頭を省略)\r\n";

// Read refuses a name that is not a run log's.
inline constexpr Sentinel ErrInvalidLogName{"invalid log name"};

// The runs folder of logs folder `logs_dir`.
std::string Dir(const std::string& logs_dir);

// One open run log. A default-constructed Writer is the absent writer of a caller
// that could not open a run log: every operation on it does nothing and its name and
// path are empty. Copies share one log (the job and the engine's callbacks write
// into the same one). Thread-safe: lines and Close are serialised, each line is
// written whole in one write and flushed to disk before the call returns; failures
// to write are not reported.
class Writer {
 public:
  Writer() = default;

  explicit operator bool() const { return state_ != nullptr; }

  // One line at that level: `pairs` alternate keys and values (texts, integers,
  // booleans, errors); a last key without a value is dropped. Ignored once closed.
  template <class... Pairs>
  void Info(std::string_view msg, const Pairs&... pairs) const {
    Log("INFO", msg, pairs...);
  }
  template <class... Pairs>
  void Warn(std::string_view msg, const Pairs&... pairs) const {
    Log("WARN", msg, pairs...);
  }
  template <class... Pairs>
  void Error(std::string_view msg, const Pairs&... pairs) const {
    Log("ERROR", msg, pairs...);
  }

  // The file name ("backup-20261221T055937.123Z.log") and the full native path.
  std::string Name() const;
  std::string Path() const;

  // Writes INFO "backup run finished" with result = `result` unless `result` is
  // empty, flushes and closes the file, deletes the marker when it still names this
  // log, and rotates the runs folder keeping kKeep. Closing again does nothing.
  void Close(std::string_view result) const;

  struct State;

 private:
  friend Result<Writer> Begin(const std::string&, std::string_view, Clock&);
  explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <class... Pairs>
  void Log(std::string_view level, std::string_view msg, const Pairs&... pairs) const {
    if (!state_) return;
    if constexpr (sizeof...(Pairs) == 0) {
      Emit(level, msg, {});
    } else {
      const logx::Value values[] = {logx::Value(pairs)...};
      Emit(level, msg, values);
    }
  }
  void Emit(std::string_view level, std::string_view msg, std::span<const logx::Value> pairs) const;

  std::shared_ptr<State> state_;
};

// Opens a new run log in the runs folder of `logs_dir` (creating the folder with its
// parents), named after `clock`'s UTC time to the millisecond and created
// exclusively, so that a second Begin within one millisecond fails with the
// file-exists error. Writes the marker (ignoring a failure) and the first line,
// INFO "backup run started" with trigger and log (the file name). Lines carry
// `clock`'s time; the clock must outlive the writer.
Result<Writer> Begin(const std::string& logs_dir, std::string_view trigger,
                     Clock& clock = SystemClock());

// One entry of List.
struct Info {
  std::string Name;
  std::string Path;
  // From the file name; the modification time when the name holds no time.
  Time StartedAt;
  std::int64_t Size = 0;
  // The marker names this log.
  bool Active = false;
};

// The trimmed content of the marker, or empty when it cannot be read.
std::string ActiveName(const std::string& logs_dir);

// The run logs ("backup-*.log" files) of the runs folder, newest first (start time,
// then name, descending). A missing runs folder gives an empty list; another failure
// to read the folder is returned. Entries that cannot be examined are skipped.
Result<std::vector<Info>> List(const std::string& logs_dir);

// The text of run log `name` (blanks trimmed, only its last path element counts) with
// each line feed turned into CR LF: the whole file up to kReadLimit bytes, else its
// last kReadLimit bytes without their cut first line, after kTruncatedMarker. A name
// that is empty, ".", "..", holds a backslash or is not "backup-*.log" fails with
// ErrInvalidLogName; a file that cannot be opened or read, with the system's error.
Result<std::string> Read(const std::string& logs_dir, std::string_view name);

// Deletes the oldest run logs of `runs_dir` beyond the `keep` newest (10 when
// `keep` < 1), never the one the marker names; failures to delete are ignored.
// Returns the failure to read the folder (a missing folder is none).
Result<> Rotate(const std::string& runs_dir, int keep);

}  // namespace kv::joblog
