/*
 * Reads a native file from start to end in chunks of up to 16384 bytes and turns a failed open or
 * read into an Error by way of errno.
 */
#include "internal/platform/core/native_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {

Result<Bytes> ReadNativeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrorFromErrno(errno, "open " + path);
  Bytes data;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno, "read " + path);
    }
    if (n == 0) return data;
    data.insert(data.end(), buf, buf + n);
  }
}

}  // namespace kv::platform
