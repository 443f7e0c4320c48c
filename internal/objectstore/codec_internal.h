#pragma once

#include <cstddef>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/objectstore/header.h"

namespace kv::objectstore::internal {

// The room that BuildPayload may need for a frame of `content_size` bytes.
std::size_t FrameSpace(std::size_t content_size);

// The header and payload of the plain object of `content`: the payload is either
// the content itself or the Zstandard frame written at the start of `frame_space`
// (FrameSpace(content.size()) bytes), so that callers can lay the object out
// without copying the payload. The header's HeaderCRC is filled in, and `header`
// receives the 96 header bytes.
struct PlainParts {
  Header header;
  ByteView payload;
};
Result<PlainParts> BuildPayload(ByteView content, const ObjectID& id,
                                std::span<std::uint8_t> frame_space, std::uint8_t* header);

// The checks of the package-level Decode, in its order and with its errors, of the
// plain object `plain`, without keeping the content: a frame is decoded into
// `scratch`, which grows when it is too short and is otherwise used as it is
// (never cleared). Returns the header; `content`, when given, receives a view of the
// content (in `scratch` or in `plain`).
Result<Header> CheckDecode(ByteView plain, Bytes& scratch, ByteView* content = nullptr);

}  // namespace kv::objectstore::internal
