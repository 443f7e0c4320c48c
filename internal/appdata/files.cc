#include "internal/appdata/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/random.h"

namespace kv::appdata {
namespace {

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<> MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec, "mkdir " + dir + ": " + ec.message());
  return {};
}

Result<> WriteAll(int fd, ByteView bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::FromErrno(err, "sync " + dir);
  return {};
}

}  // namespace

Result<> AtomicWrite(const std::string& path, ByteView bytes, int permission) {
  const std::string dir = Parent(path);
  KV_TRY(MakeDirs(dir));
  std::string tmp;
  int fd = -1;
  for (;;) {
    tmp = dir + "/.kelvora-write-" + std::to_string(RandomUint64() % 10000000000ULL);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return Error::FromErrno(errno, "open " + tmp);
  }
  Result<> first;
  if (::fchmod(fd, static_cast<mode_t>(permission)) != 0) {
    first = Error::FromErrno(errno, "chmod " + tmp);
  }
  if (first) first = WriteAll(fd, bytes, tmp);
  if (first && ::fsync(fd) != 0) first = Error::FromErrno(errno, "sync " + tmp);
  if (::close(fd) != 0 && first) first = Error::FromErrno(errno, "close " + tmp);
  if (!first) {
    ::unlink(tmp.c_str());
    return first;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmp + " " + path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

Result<> WriteExclusive(const std::string& path, ByteView bytes, int permission) {
  const std::string dir = Parent(path);
  KV_TRY(MakeDirs(dir));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permission);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  Result<> first = WriteAll(fd, bytes, path);
  if (first && ::fsync(fd) != 0) first = Error::FromErrno(errno, "sync " + path);
  if (::close(fd) != 0 && first) first = Error::FromErrno(errno, "close " + path);
  if (!first) return first;
  return SyncDir(dir);
}

Result<std::string> ReadTrimmed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return Error("empty file");
  return text;
}

}  // namespace kv::appdata
