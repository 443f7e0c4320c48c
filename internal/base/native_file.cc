/*
 * Wraps POSIX file calls so that failures come back as a Result naming the operation and usually
 * the path. UniqueFd owns a descriptor, so the early error returns of the functions that open a
 * file do not leak it. The read and write loops carry on after short transfers and interrupted
 * calls. The readers differ in their buffers: one reuses the caller's, one appends to it, and one
 * returns a new one. The path helpers work on text alone.
 */
#include "internal/base/native_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/eof.h"
#include "internal/base/wipe.h"

namespace kv {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Result<> UniqueFd::Close() {
  // Giving up ownership first keeps the destructor from closing the same number again, even when
  // close fails. An interrupted close counts as done, because a retry could hit a number already
  // reused elsewhere.
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close");
  return {};
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, int mode) {
  int fd;
  do {
    // O_CLOEXEC set at opening leaves no moment in which a child process could inherit the
    // descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return UniqueFd(fd);
}

// The end of the file before the first byte gives ErrEOF and a partial read gives
// ErrUnexpectedEOF, so callers can tell a clean end from a cut-off record. An empty span succeeds
// without reading.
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

// The buffer grows but is not shrunk, so bytes past the returned count may be left from earlier
// use. Callers must go by the count and not by the buffer's size.
Result<std::size_t> ReadFileInto(const std::string& path, Bytes& buf) {
  KV_ASSIGN_OR_RETURN(UniqueFd file, OpenFile(path, O_RDONLY));
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    // One spare byte lets the final read see the end without growing the buffer.
    const auto want = static_cast<std::size_t>(st.st_size) + 1;
    if (buf.size() < want) buf.resize(want);
  }
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would look like the end of the file.
    if (used == buf.size()) buf.resize(buf.size() + (std::size_t{1} << 16));
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

Result<> ReadToEnd(int fd, Bytes& out, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Only what lies after the current position is reserved. On a pipe lseek fails, and the loop
    // grows the buffer by chunks instead.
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
      // The room added for this read is cut off again, so the caller keeps just the bytes that
      // arrived.
      out.resize(at);
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

Result<Bytes> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  Bytes data;
  // Reserve the whole size up front so that growing never leaves stray copies of a
  // secret in freed memory.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before wiping, since later calls may change errno.
      Error err = Error::FromErrno(errno, "read " + path);
      Wipe(data);
      return err;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  // The file's bytes passed through this stack buffer, so it is cleared as well.
  Wipe(std::span<std::uint8_t>(buf));
  return data;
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
  if (dir.empty()) return {};
  // Walk from the top so that each missing folder is made with `mode` before its
  // children. The umask can only narrow mkdir's mode, so the chmod that follows
  // never widens access beyond `mode`.
  std::size_t pos = 0;
  // For "/a/b" the loop handles "/a" and then "/a/b"; the last round finds no slash and takes the
  // whole path.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) {
      // Only folders made by this call are changed; existing ones keep their mode.
      if (::chmod(part.c_str(), static_cast<mode_t>(mode)) != 0) {
        return Error::FromErrno(errno, "chmod " + part);
      }
      continue;
    }
    int err = errno;
    if (err != EEXIST) return Error::FromErrno(err, "mkdir " + part);
    struct stat st;
    // The existing name may be a plain file, which must fail. A link to a folder passes, because
    // stat follows links.
    if (::stat(part.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + part);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + part);
  }
  return {};
}

Result<std::vector<std::string>> ListFileNames(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Error(ec, "list " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // If the kind cannot be determined, this yields false and the name is still listed.
    if (it->is_directory(kind_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Without this check a partial list would pass for a complete one.
  if (ec) return Error(ec, "list " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// Links are not resolved: "a/./b/../c" becomes "a/c" whatever b is on disk.
std::string CleanNativePath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, it is kept in a relative path and dropped at the root, so "/../a" becomes "/a"
      // while "../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are dropped first, so "a/b/" gives "a" and not "a/b". A bare name gives ".",
// and "/a" gives "/".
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
