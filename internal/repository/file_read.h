#pragma once

// Reading an entry's content back from the object store.

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::repository {

// A directory ("metadata_only") entry has no content to read.
inline constexpr Sentinel ErrCannotReadDirectory{"cannot read directory contents"};
// An object's content is not as long as the chunk that names it says.
inline constexpr Sentinel ErrChunkLogicalSizeMismatch{"chunk logical size mismatch"};

// The limit the browse-and-restore host reads previews with: 12 MiB.
inline constexpr std::int64_t kPreviewReadLimit = 12 << 20;

// The first bytes of an entry's content (Reader::ReadFile).
struct FileContent {
  // At most the limit's worth of bytes from the start of the content.
  Bytes Data;
  // Set when the limit is below the entry's size or when bytes of the objects
  // read had to be left out to stay within the limit.
  bool Truncated = false;
};

}  // namespace kv::repository
