/*
 * Gives a random-access source a file cursor. Read and Seek move pos_, while ReadAt takes its own
 * offset and leaves the cursor alone.
 */
#include "internal/spyglass/diskimage/fat_backend.h"

#include <system_error>

namespace kv::spyglass::diskimage {

ReadAtResult readerBackend::Read(std::span<std::uint8_t> out) {
  ReadAtResult r = source_->ReadAt(out, pos_);
  // The count is added even when an error comes with it, so bytes delivered along with end of file
  // are not read twice.
  pos_ += static_cast<std::int64_t>(r.count);
  return r;
}

ReadAtResult readerBackend::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) const {
  return source_->ReadAt(out, offset);
}

Result<std::int64_t> readerBackend::Seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case static_cast<int>(Whence::kStart):
      base = 0;
      break;
    case static_cast<int>(Whence::kCurrent):
      base = pos_;
      break;
    case static_cast<int>(Whence::kEnd):
      base = size_;
      break;
    default:
      return Error(std::make_error_code(std::errc::invalid_argument), "seek: invalid whence");
  }
  std::int64_t next = 0;
  // Positions past size_ are accepted; with size 100, kEnd and -10 give 90.
  if (__builtin_add_overflow(base, offset, &next) || next < 0) {
    return Error(std::make_error_code(std::errc::invalid_argument), "seek: negative position");
  }
  pos_ = next;
  return next;
}

}  // namespace kv::spyglass::diskimage
