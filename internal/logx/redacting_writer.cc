/*
 * Masks each line and writes it to the descriptor under one lock, so that lines from several
 * threads do not mix and Close cannot fall between the parts of a line.
 */
#include "internal/logx/redacting_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/logx/redact.h"

namespace kv::logx {

RedactingWriter::RedactingWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Result<std::size_t> RedactingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return Error("write " + path_ + ": file already closed");
  const std::string masked = Redact(line);
  std::size_t done = 0;
  while (done < masked.size()) {
    ssize_t n = ::write(fd_.get(), masked.data() + done, masked.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path_);
    }
    done += static_cast<std::size_t>(n);
  }
  // Counts masked bytes, which can differ from line.size(): "token=abcdef" has 12 bytes but 9 are
  // written.
  return done;
}

Result<> RedactingWriter::Close() {
  std::lock_guard lock(mu_);
  if (auto closed = fd_.Close(); !closed) {
    return Error::FromErrno(closed.error().code().value(), "close " + path_);
  }
  return {};
}

}  // namespace kv::logx
