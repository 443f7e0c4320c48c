#pragma once

#include <cstdint>
#include <span>

#include "internal/base/reader_at.h"

namespace kv::repository {

// The source that partition imaging reads: an inner reader (a volume device or a
// partition's byte range on its drive) bounded to the partition's size, so that
// nothing at or beyond `size` is asked of it. Holds `read` by pointer; the caller
// keeps it alive. As thread-safe as the inner reader.
struct partitionReader final : ReaderAt {
  ReaderAt* read = nullptr;
  std::uint64_t size = 0;

  partitionReader(ReaderAt* inner, std::uint64_t partition_size)
      : read(inner), size(partition_size) {}

  // An offset below 0 or at or beyond `size` gives 0 and ErrEOF. A request that
  // reaches beyond `size` is cut there. An inner error other than the end of the
  // input comes back with its count. Fewer bytes than the cut request at the end
  // of the partition give the count and ErrEOF; otherwise the count and the inner
  // result (none, or ErrEOF).
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override;
};

}  // namespace kv::repository
