#include "internal/base/native_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/eof.h"

namespace kv {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Result<> UniqueFd::Close() {
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close");
  return {};
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return UniqueFd(fd);
}

Result<> ReadFull(int fd, std::span<std::uint8_t> out, const std::string& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) return Error(done == 0 ? ErrEOF : ErrUnexpectedEOF);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> ReadToEnd(int fd, Bytes& out, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos >= 0 && st.st_size > pos) {
      // One spare byte lets the final read see the end without growing the buffer.
      out.reserve(out.size() + static_cast<std::size_t>(st.st_size - pos) + 1);
    }
  }
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    std::size_t at = out.size();
    // Read straight into the reserved room when there is some.
    std::size_t room = out.capacity() > at ? out.capacity() - at : kChunk;
    out.resize(at + room);
    ssize_t n = ::read(fd, out.data() + at, room);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

Result<Bytes> ReadWholeFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  Bytes out;
  KV_TRY(ReadToEnd(fd.get(), out, path));
  return out;
}

Result<> WriteAll(int fd, ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Error::FromErrno(errno, "sync " + path);
  return {};
}

Result<> MakeDirs(const std::string& dir, int mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = ParentDir(dir);
  if (parent != dir && parent != "." && parent != "/") KV_TRY(MakeDirs(parent, mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(err, "mkdir " + dir);
  }
  return {};
}

std::string ParentDir(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

Result<std::uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kv
