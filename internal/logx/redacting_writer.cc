#include "internal/logx/redacting_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/logx/redact.h"

namespace kv::logx {

RedactingWriter::RedactingWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

RedactingWriter::~RedactingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> RedactingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error("write " + path_ + ": file already closed");
  const std::string masked = Redact(line);
  std::size_t done = 0;
  while (done < masked.size()) {
    ssize_t n = ::write(fd_, masked.data() + done, masked.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path_);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<> RedactingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close " + path_);
  return {};
}

}  // namespace kv::logx
