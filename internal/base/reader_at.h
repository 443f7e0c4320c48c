#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/native_file.h"

namespace kv {

// What one positioned read gives: the bytes placed at the front of the buffer and,
// beside them, an error. The end of the input is the error ErrEOF (eof.h), which
// may come with a count above 0; any other error may come with a count too.
struct ReadAtResult {
  std::size_t count = 0;
  std::optional<Error> error;

  // True when the error is the end of the input.
  bool eof() const;
};

// A random-access byte source read with positioned reads only: no shared file
// position, so one source may serve several readers at once when the
// implementation says it is thread-safe.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;

  // Reads up to out.size() bytes at byte `offset`. A count below out.size() comes
  // with an error that says why (ErrEOF at the end of the input). A negative
  // offset is refused with an error.
  virtual ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) = 0;
};

// A ReaderAt over a native file or block device (a disk image, a partition, a
// volume), read with pread(2). Thread-safe. The descriptor is closed by Close()
// or, quietly, by the destructor.
class NativeFileReaderAt final : public ReaderAt {
 public:
  // Opens `path` read-only. Errors carry errno and name the path.
  static Result<NativeFileReaderAt> Open(const std::string& path);

  NativeFileReaderAt(NativeFileReaderAt&&) noexcept = default;
  NativeFileReaderAt& operator=(NativeFileReaderAt&&) noexcept = default;

  // Reads until out is full, the end of the file (ErrEOF with the count) or an
  // error (errno, naming the path and the offset).
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override;

  // Closes the descriptor; later reads fail with EBADF.
  Result<> Close();

  const std::string& path() const { return path_; }

 private:
  NativeFileReaderAt(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace kv
