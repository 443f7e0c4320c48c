/*
 * Reads a native file at given offsets, looping over pread until the buffer is full, the file ends
 * or an error occurs. The count of bytes already placed is returned in each case.
 */
#include "internal/base/reader_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/eof.h"

namespace kv {

bool ReadAtResult::eof() const { return error.has_value() && error->Is(ErrEOF); }

Result<NativeFileReaderAt> NativeFileReaderAt::Open(const std::string& path) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return NativeFileReaderAt(std::move(fd), path);
}

ReadAtResult NativeFileReaderAt::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  if (offset < 0) {
    return {0, Error::FromErrno(EINVAL, "read " + path_ + " at offset " + std::to_string(offset))};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's own position alone, so concurrent reads do not disturb each
    // other.
    ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::FromErrno(errno,
                                     "read " + path_ + " at offset " +
                                         std::to_string(offset + static_cast<std::int64_t>(done)))};
    }
    // With 10 bytes in the file, 5 asked at offset 7 give 3 first, then 0 here: count 3 with
    // ErrEOF.
    if (n == 0) return {done, Error(ErrEOF)};
    done += static_cast<std::size_t>(n);
  }
  return {done, std::nullopt};
}

Result<> NativeFileReaderAt::Close() { return fd_.Close(); }

}  // namespace kv
