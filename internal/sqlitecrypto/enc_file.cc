/*
 * Presents a file as plain bytes while keeping it on disk as fixed-size encrypted units. ReadAt
 * and WriteAt widen a request to whole units in a scratch buffer and pass that through CryptUnits,
 * which ties each unit to its position and to the file's kind. The kind comes from SQLite's open
 * flags and also decides the unit size. The public operations hold one mutex, so the read, change
 * and write-back of a unit cannot interleave with another call on the same object.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/sqlitecrypto/vfs_internal.h"

namespace kv::sqlitecrypto::internal {
namespace {

// Reads up to buf.size() bytes at `offset`, retrying partial reads. Returns the
// count; a count below the size means end of file.
Result<std::size_t> PreadFull(int fd, std::span<std::uint8_t> buf, std::uint64_t offset,
                              std::size_t* got) {
  // On failure *got still reports the bytes that arrived before the error, which the returned
  // Result cannot carry.
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return Error::FromErrno(errno, "read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return done;
}

}  // namespace

// The first match wins, so MAIN_DB together with TEMP_DB gives 1, as do flags not listed here. The
// kind is part of the encryption tweak: renumbering would make existing files unreadable.
int KindFromFlags(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return 1;
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return 2;
  if (flags & SQLITE_OPEN_WAL) return 3;
  if (flags & SQLITE_OPEN_TEMP_DB) return 4;
  if (flags & SQLITE_OPEN_TEMP_JOURNAL) return 5;
  if (flags & SQLITE_OPEN_SUBJOURNAL) return 6;
  return 1;
}

// Reads and writes must agree on this size, or units would be decrypted at the wrong boundaries.
std::size_t CryptUnitSize(int kind) { return (kind == 1 || kind == 4) ? kPageSize : kJournalUnit; }

EncFile::EncFile(const PageCipher& cipher, int fd, int kind, std::string path, bool delete_on_close)
    : cipher_(cipher),
      kind_(kind),
      unit_(CryptUnitSize(kind)),
      path_(std::move(path)),
      delete_on_close_(delete_on_close),
      fd_(fd) {}

EncFile::~EncFile() {
  // A failure is lost here; a caller that needs it must call Close() first.
  if (fd_ >= 0) (void)Close();
}

// Works in place and takes no lock. A tail shorter than a unit is left untouched, and a failure
// leaves the earlier units already converted.
Result<> EncFile::CryptUnits(bool encrypt, std::span<std::uint8_t> data, std::uint64_t first_unit) {
  const std::size_t whole = data.size() / unit_;
  for (std::size_t u = 0; u < whole; ++u) {
    auto unit = data.subspan(u * unit_, unit_);
    std::uint64_t sector = XtsSector(kind_, first_unit + u);
    KV_TRY(encrypt ? cipher_.Encrypt(sector, unit) : cipher_.Decrypt(sector, unit));
  }
  return {};
}

// Example with 4096-byte units: 200 bytes at 4000 touch units 0 and 1. If only unit 0 exists, got
// is 4096, skip is 4000 and 96 bytes are returned; a short count means end of file.
Result<std::size_t> EncFile::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::lock_guard lock(mu_);
  if (buf.empty()) return std::size_t{0};
  const std::uint64_t first = offset / unit_;
  const std::uint64_t end = (offset + buf.size() + unit_ - 1) / unit_;
  std::vector<std::uint8_t> scratch((end - first) * unit_);
  std::size_t got = 0;
  auto read = PreadFull(fd_, scratch, first * unit_, &got);
  // A unit cut short on disk cannot be decrypted; its bytes count as missing
  // rather than being handed out as plaintext.
  got -= got % unit_;
  if (got == 0) {
    if (!read) return read.error();
    return std::size_t{0};
  }
  KV_TRY(CryptUnits(false, std::span(scratch).first(got), first));
  const std::size_t skip = offset - first * unit_;
  std::size_t n = got > skip ? got - skip : 0;
  if (n > buf.size()) n = buf.size();
  std::memcpy(buf.data(), scratch.data() + skip, n);
  // A request cut short by an error must not pass for end of file.
  if (n < buf.size() && !read) return read.error();
  return n;
}

// Example with 512-byte units: 100 bytes at 480 cover units 0 and 1, since (480 + 100 + 511) / 512
// is 2. Both are decrypted, bytes 480 to 579 replaced, and both written back.
Result<std::size_t> EncFile::WriteAt(std::span<const std::uint8_t> buf, std::uint64_t offset) {
  std::lock_guard lock(mu_);
  if (buf.empty()) return std::size_t{0};
  const std::uint64_t first = offset / unit_;
  const std::uint64_t end = (offset + buf.size() + unit_ - 1) / unit_;
  std::vector<std::uint8_t> scratch((end - first) * unit_, 0);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::FromErrno(errno, "seek");
  // A range starting at or past the end has no old content to preserve, so the zeroed scratch is
  // used as it is.
  if (first * unit_ < static_cast<std::uint64_t>(st.st_size)) {
    std::size_t got = 0;
    auto read = PreadFull(fd_, scratch, first * unit_, &got);
    if (!read && got == 0) return read.error();
    got -= got % unit_;
    // Whatever was read past the last whole unit starts again from zeros.
    std::memset(scratch.data() + got, 0, scratch.size() - got);
    KV_TRY(CryptUnits(false, std::span(scratch).first(got), first));
  }
  std::memcpy(scratch.data() + (offset - first * unit_), buf.data(), buf.size());
  KV_TRY(CryptUnits(true, scratch, first));
  std::size_t done = 0;
  while (done < scratch.size()) {
    ssize_t n = ::pwrite(fd_, scratch.data() + done, scratch.size() - done,
                         static_cast<off_t>(first * unit_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write");
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return Error(ErrShortWrite);
    done += static_cast<std::size_t>(n);
  }
  // Counts the caller's bytes, not the padding around them.
  return buf.size();
}

Result<> EncFile::Truncate(std::int64_t size) {
  std::lock_guard lock(mu_);
  const auto unit = static_cast<std::int64_t>(unit_);
  // Rounds up because a partial unit could not be decrypted: 5000 becomes (5000 / 4096 + 1) * 4096
  // = 8192.
  if (size % unit != 0) size = (size / unit + 1) * unit;
  if (::ftruncate(fd_, size) != 0) return Error::FromErrno(errno, "truncate");
  return {};
}

Result<> EncFile::Sync() {
  std::lock_guard lock(mu_);
  if (::fsync(fd_) != 0) return Error::FromErrno(errno, "sync");
  return {};
}

Result<std::int64_t> EncFile::Size() {
  std::lock_guard lock(mu_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::FromErrno(errno, "stat");
  return static_cast<std::int64_t>(st.st_size);
}

Result<> EncFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Saved because unlink may overwrite errno.
  int err = errno;
  // Cleared even when close failed, as the number may already belong to another file; later calls
  // then return success.
  fd_ = -1;
  if (delete_on_close_ && !path_.empty()) (void)::unlink(path_.c_str());
  if (rc != 0) return Error::FromErrno(err, "close");
  return {};
}

}  // namespace kv::sqlitecrypto::internal
