/*
 * Cuts a read at the partition's end before passing it to the inner reader.
 */
#include "internal/repository/partition_reader.h"

#include "internal/base/eof.h"

namespace kv::repository {

ReadAtResult partitionReader::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= size) return {0, Error(ErrEOF)};
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  // Cannot wrap around, because the check above has already turned away offsets at or past the
  // end.
  const std::uint64_t left = size - start;
  if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
  ReadAtResult got = read->ReadAt(out, offset);
  if (got.error && !got.eof()) return got;
  if (got.count < out.size() && start + got.count >= size) return {got.count, Error(ErrEOF)};
  return got;
}

}  // namespace kv::repository
