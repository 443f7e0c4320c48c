#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::objectstore {

// An object's identity: the keyed HMAC-SHA-256 of its content.
using ObjectID = std::array<std::uint8_t, 32>;

// Length of the plain object header.
inline constexpr std::size_t kHeaderSize = 96;
// Compression values: payload stored as is, or one Zstandard frame.
inline constexpr std::uint8_t kCompressionNone = 0;
inline constexpr std::uint8_t kCompressionZstd = 1;

// The decoded header of a plain ("KVO1") object.
struct Header {
  std::uint8_t Compression = 0;
  std::uint64_t LogicalSize = 0;  // length of the content
  std::uint64_t StoredSize = 0;   // length of the payload after the header
  ObjectID ID{};
  std::uint64_t XXHash = 0;      // XXH64, seed 0, of the content
  std::uint32_t PayloadCRC = 0;  // CRC-32C of the payload as stored
  std::uint32_t HeaderCRC = 0;   // CRC-32C of header bytes 0..91

  bool operator==(const Header&) const = default;
};

// Writes the 96 header bytes to `out`: "KVO1", version 1, length 96, the fields,
// zero reserved bytes and the CRC-32C of bytes 0..91 (the record's own HeaderCRC is
// ignored). Fails with ErrUnsupportedCompression when Compression is above 1.
Result<> MarshalHeaderTo(const Header& header, std::uint8_t* out);

// The 96 header bytes, as MarshalHeaderTo writes them.
Result<Bytes> MarshalBinary(const Header& header);

// Reads a header from the first 96 bytes of `data`. Checks in this order: fewer than
// 96 bytes (ErrUnexpectedEOF), magic, version or length (ErrInvalidHeader), nonzero
// reserved bytes (ErrNonzeroReserved), CRC (ErrHeaderCRC), Compression above 1
// (ErrUnsupportedCompression).
Result<Header> ParseHeader(ByteView data);

}  // namespace kv::objectstore
