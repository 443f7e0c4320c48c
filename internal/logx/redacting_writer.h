#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/native_file.h"

namespace kv::logx {

// The last stage before the log file: masks each finished line once more as a whole
// (prefix, level, message, keys and values) and writes it in one call, so that a
// key that is itself a secret's keyword never reaches the disk with its value.
// Owns the file descriptor. Thread-safe.
class RedactingWriter {
 public:
  // Takes ownership of `fd` (open for appending); `path` names it in errors.
  RedactingWriter(int fd, std::string path);
  RedactingWriter(const RedactingWriter&) = delete;
  RedactingWriter& operator=(const RedactingWriter&) = delete;

  // Applies Redact to `line` and writes the result; returns the number of bytes
  // written, or the write error. After Close every call fails and writes nothing.
  Result<std::size_t> Write(std::string_view line);

  // Closes the file; later lines are dropped. Closing twice is harmless.
  Result<> Close();

 private:
  std::mutex mu_;
  UniqueFd fd_;  // Guarded by mu_; not valid once closed.
  const std::string path_;
};

}  // namespace kv::logx
