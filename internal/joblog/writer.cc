/*
 * Creates a run log, appends its lines and ends it. Copies of a Writer share one State, in which a
 * valid `file` means that the log is open; lines and Close test it under the same mutex. Begin
 * creates the file first, then the marker, then logs the start line. Later lines pass through
 * Emit, and Close syncs and closes the file, removes the marker if it is still its own and rotates
 * the folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "internal/appdata/files.h"
#include "internal/appdata/paths.h"
#include "internal/base/native_file.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/joblog/joblog_internal.h"
#include "internal/joblog/runlog.h"
#include "internal/logx/redact.h"

namespace kv::joblog {

struct Writer::State {
  State(Clock& c, std::string d, std::string n, UniqueFd f)
      : clock(c),
        dir(std::move(d)),
        name(std::move(n)),
        path(appdata::JoinPath(dir, name)),
        file(std::move(f)) {}

  std::mutex mu;  // Serialises lines and Close; guards `file`.
  Clock& clock;
  // These three do not change after construction, so they are read without the lock. `path` is
  // built from `dir` and `name` and must stay declared after them, since members are initialised
  // in declaration order.
  const std::string dir;
  const std::string name;
  const std::string path;
  UniqueFd file;  // Guarded by mu; invalid once closed.
};

std::string Dir(const std::string& logs_dir) { return appdata::JoinPath(logs_dir, kRunsFolder); }

// Milliseconds are cut, not rounded: 123999999 ns gives ".123". The zero padding gives the fixed
// width that ParseRunName expects.
std::string RunLogName(Time t) {
  CivilTime c = t.UTC();
  char buf[64];
  std::snprintf(buf, sizeof buf, "backup-%04lld%02d%02dT%02d%02d%02d.%03dZ.log",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                static_cast<int>(c.nanosecond / 1000000));
  return buf;
}

std::string FormatLine(Time t, std::string_view level, std::string_view msg,
                       std::span<const logx::Value> pairs) {
  CivilTime c = t.UTC();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string line = stamp;
  line += " level=";
  line += level;
  line += " msg=";
  line += Quote(logx::Redact(msg));
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    line += ' ';
    line += pairs[i].text();
    line += '=';
    line += Quote(logx::Redact(pairs[i + 1].text()));
  }
  line += '\n';
  return line;
}

Result<Writer> Begin(const std::string& logs_dir, std::string_view trigger, Clock& clock) {
  const std::string dir = Dir(logs_dir);
  KV_TRY(MakeDirs(dir, 0700));
  const std::string name = RunLogName(clock.Now());
  // A failure returns before the marker is touched, so a marker naming another log stays as it
  // was.
  KV_ASSIGN_OR_RETURN(UniqueFd file, OpenFile(appdata::JoinPath(dir, name),
                                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600));
  const std::string marker = name + "\n";
  (void)appdata::AtomicWrite(
      appdata::JoinPath(dir, kMarkerName),
      ByteView(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()), 0600);
  Writer writer(std::make_shared<Writer::State>(clock, dir, name, std::move(file)));
  writer.Info("backup run started", "trigger", trigger, "log", name);
  return writer;
}

std::string Writer::Name() const { return state_ ? state_->name : std::string(); }
std::string Writer::Path() const { return state_ ? state_->path : std::string(); }

void Writer::Emit(std::string_view level, std::string_view msg,
                  std::span<const logx::Value> pairs) const {
  std::lock_guard lock(state_->mu);
  if (!state_->file.valid()) return;
  // The clock is read under the lock, so lines stand in the file in the order in which their times
  // were taken.
  std::string line = FormatLine(state_->clock.Now(), level, msg, pairs);
  (void)WriteAll(state_->file.get(),
                 ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                 state_->path);
  (void)SyncFd(state_->file.get(), state_->path);
}

void Writer::Close(std::string_view result) const {
  if (!state_) return;
  {
    // The lock must be released before Info is called, because Emit takes the same non-recursive
    // mutex.
    std::lock_guard lock(state_->mu);
    if (!state_->file.valid()) return;
  }
  // Between the check and this line another Close may win; its line then ends the
  // log and this one is dropped with the closed file.
  if (!result.empty()) Info("backup run finished", "result", result);
  {
    std::lock_guard lock(state_->mu);
    // Of several concurrent Close calls only one gets past this test, so the marker and rotation
    // steps below run once.
    if (!state_->file.valid()) return;
    (void)SyncFd(state_->file.get(), state_->path);
    (void)state_->file.Close();
  }
  const std::string marker = appdata::JoinPath(state_->dir, kMarkerName);
  if (auto bytes = ReadWholeFile(marker)) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // A later Begin may have put its own name in the marker, which must then stay. The deletion
    // comes before Rotate, which would otherwise spare this log in addition to the newest ones.
    if (TrimSpace(text) == state_->name) unlink(marker.c_str());
  }
  (void)Rotate(state_->dir, kKeep);
}

}  // namespace kv::joblog
