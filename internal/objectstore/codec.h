#pragma once

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/objectstore/header.h"

namespace kv::objectstore {

// Object bytes with the header of the plain object they hold.
struct Encoded {
  Bytes bytes;
  Header header;
};

// Content with the header it was decoded under.
struct Decoded {
  Bytes content;
  Header header;
};

// Builds the plain ("KVO1") object of `content` under the given ID, which is not
// computed here. The payload is one Zstandard frame (level 3, no content checksum)
// when that saves more than 32 bytes, else the content as is. Fails only when no
// encoder can be made. Thread-safe: encoders come from a process-wide pool.
Result<Encoded> EncodeWithID(ByteView content, const ObjectID& id);

// Decodes a plain object: ParseHeader's errors unchanged, then ErrStoredSize,
// ErrPayloadCRC, a codec error unchanged, ErrLogicalSize, ErrLogicalXXHash, in
// that order. Decompression never produces more than the header's LogicalSize
// bytes; a frame that would is ErrLogicalSize. Does not tie the content to its ID.
// Thread-safe: decoders come from a process-wide pool.
Result<Decoded> Decode(ByteView plain);

}  // namespace kv::objectstore
