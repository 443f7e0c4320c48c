#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv {

// Small POSIX file helpers for code that works on native paths (the data directory
// and the repository engine). Errors carry errno and name the path
// ("open /x: No such file or directory"), so IsNotFound and IsExist apply.

// An owned file descriptor, closed quietly on destruction. Close() reports.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; the error of close(2), if any.
  Result<> Close();

 private:
  int fd_ = -1;
};

// Opens `path` with open(2) flags (O_CLOEXEC is added) and `mode` for creation.
Result<UniqueFd> OpenFile(const std::string& path, int flags, int mode = 0);

// Reads `out.size()` bytes. Nothing read before the end of the file gives ErrEOF,
// part of it ErrUnexpectedEOF (internal/base/eof.h).
Result<> ReadFull(int fd, std::span<std::uint8_t> out, const std::string& path);

// Reads from the current offset to the end of the file, appending to `out`.
Result<> ReadToEnd(int fd, Bytes& out, const std::string& path);

// Reads the whole file at `path` into the start of `buf`, which grows when it is
// too short and is otherwise used as it is (never cleared); the file's length.
Result<std::size_t> ReadFileInto(const std::string& path, Bytes& buf);

// The whole content of the file at `path`. A missing file gives the not-found error.
// The buffer is sized up front so that no stray copies of a secret are left in
// freed memory; the caller wipes the result when it holds one.
Result<Bytes> ReadWholeFile(const std::string& path);

// Writes all of `data`.
Result<> WriteAll(int fd, ByteView data, const std::string& path);

// fsync(2) of an open file.
Result<> SyncFd(int fd, const std::string& path);

// Creates `dir` and its missing ancestors, each new folder with exactly `mode` (the
// umask is not applied). Existing folders keep their mode; a component that exists
// but is not a folder fails with ENOTDIR.
Result<> MakeDirs(const std::string& dir, int mode);

// The names of the entries of folder `dir` that are not folders, sorted by name.
// A missing folder gives the not-found error (IsNotFound).
Result<std::vector<std::string>> ListFileNames(const std::string& dir);

// The shortest lexically equal form of a "/"-joined path: repeated slashes, "."
// and ".." resolved without looking at the disk ("." for an empty result).
std::string CleanNativePath(const std::string& path);

// The parent folder of a "/"-joined path ("." when there is none).
std::string ParentDir(const std::string& path);

// The size of the file at `path` (lstat is not used: links are followed).
Result<std::uint64_t> FileSize(const std::string& path);

}  // namespace kv
