#include "internal/base/native_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/wipe.h"

namespace kv {

Result<> MakeDirsWithMode(const std::string& dir, int mode) {
  if (dir.empty()) return {};
  // Walk from the top so that each missing folder is made with `mode` before its
  // children. The umask can only narrow mkdir's mode, so the chmod that follows
  // never widens access beyond `mode`.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (::chmod(part.c_str(), static_cast<mode_t>(mode)) != 0) {
        return Error::FromErrno(errno, "chmod " + part);
      }
      continue;
    }
    int err = errno;
    if (err != EEXIST) return Error::FromErrno(err, "mkdir " + part);
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + part);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + part);
  }
  return {};
}

Result<Bytes> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  Bytes data;
  // Reserve the whole size up front so that growing never leaves stray copies of a
  // secret in freed memory.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "read " + path);
      ::close(fd);
      Wipe(data);
      return err;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  Wipe(std::span<std::uint8_t>(buf));
  ::close(fd);
  return data;
}

}  // namespace kv
