/*
 * Builds the lines of the service log and opens the file they go to. Logger::Emit formats level,
 * message and pairs, then LineLogger::Println adds the time and passes the line to the
 * RedactingWriter. Init gives that one writer to both the logger and the LogFile, so closing the
 * file ends the output of every copy of the logger.
 */
#include "internal/logx/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/native_file.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/logx/logx_internal.h"
#include "internal/logx/redact.h"

namespace kv::logx {
namespace {

// Indexed by level number, so the order must match kLevelDebug = 0 up to kLevelError = 3.
constexpr std::string_view kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

}  // namespace

void LineLogger::Println(std::string_view text) {
  // The lock covers both the clock and the write, so lines from several threads keep the order of
  // their times.
  std::lock_guard lock(mu_);
  std::string line = LinePrefix(clock_.Now());
  line.reserve(line.size() + text.size() + 1);
  line += text;
  line += '\n';
  (void)writer_->Write(line);
}

Logger MakeLogger(std::shared_ptr<LineLogger> out, int level) {
  return Logger(std::move(out), level);
}

std::string LinePrefix(Time t) {
  CivilTime c = t.UTC();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string RotationStamp(Time t) {
  CivilTime c = t.UTC();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

void Logger::Emit(int level, std::string_view msg, std::span<const Value> pairs) const {
  std::string text = "level=";
  text += kLevelNames[level];
  text += " msg=";
  // Redact runs before Quote, so it sees the text without the escapes that quoting adds.
  text += Quote(Redact(msg));
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    text += ' ';
    text += pairs[i].text();
    text += '=';
    text += Quote(Redact(pairs[i + 1].text()));
  }
  out_->Println(text);
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (writer_) (void)writer_->Close();
    // The move empties `other`, so its destructor does not close the file taken over here.
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogFile::~LogFile() {
  if (writer_) (void)writer_->Close();
}

Result<> LogFile::Close() {
  if (!writer_) return {};
  return writer_->Close();
}

int ParseLevel(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "debug" || lower == "trace") return kLevelDebug;
  if (lower == "warn") return kLevelWarn;
  if (lower == "error") return kLevelError;
  return kLevelInfo;
}

Result<OpenedLog> Init(const std::string& logs_dir, std::string_view component,
                       std::string_view level, Clock& clock) {
  KV_TRY(MakeDirs(logs_dir, 0700));
  // Rotation must come before the open: a descriptor opened earlier would follow the renamed file,
  // and new lines would land in the old log.
  Rotate(logs_dir, component, clock.Now());
  const std::string path = logs_dir + "/" + std::string(component) + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kv::Error::FromErrno(errno, "open " + path);
  auto writer = std::make_shared<RedactingWriter>(fd, path);
  OpenedLog opened;
  opened.logger = MakeLogger(std::make_shared<LineLogger>(clock, writer), ParseLevel(level));
  opened.file = LogFile(std::move(writer));
  return opened;
}

}  // namespace kv::logx
