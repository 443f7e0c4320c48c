#pragma once

#include <cstddef>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/objectstore/header.h"

namespace kv::objectstore::internal {

// Writes the plain object of `content` at out[offset...] and sizes `out` to
// offset + 96 + StoredSize + tail, leaving the first `offset` and last `tail` bytes
// for the caller (the encrypted form's prefix and tag), so that no copy is needed.
Result<Header> EncodePlainInto(ByteView content, const ObjectID& id, Bytes& out,
                               std::size_t offset, std::size_t tail);

}  // namespace kv::objectstore::internal
