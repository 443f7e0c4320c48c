/*
 * Reads and formats the last-backup time as one RFC 3339 line; an unreadable or unparsable file
 * gives a default Time, not an error.
 */
#include "internal/base/native_file.h"
#include "internal/scheduler/scheduler.h"

namespace kv::scheduler {

Time LoadLastBackupAt(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Time();
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  auto t = ParseRFC3339(text);
  return t ? *t : Time();
}

std::string FormatLastBackupAt(Time t) { return FormatRFC3339Nano(t) + "\n"; }

}  // namespace kv::scheduler
