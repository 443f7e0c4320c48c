/*
 * Converts between a Header record and its fixed 96-byte little-endian form. Writer and parser use
 * the same literal offsets, so a layout change must be made in both.
 */
#include "internal/objectstore/header.h"

#include <algorithm>
#include <cstring>

#include "internal/base/crc32c.h"
#include "internal/base/eof.h"
#include "internal/objectstore/errors.h"

namespace kv::objectstore {
namespace {

constexpr char kMagic[4] = {'K', 'V', 'O', '1'};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kCRCOffset = 92;

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Result<> MarshalHeaderTo(const Header& h, std::uint8_t* out) {
  // Refused before `out` is touched, so a failed call leaves the buffer as it was.
  if (h.Compression > kCompressionZstd) return Error(ErrUnsupportedCompression);
  // Clears bytes 9..11 and 72..91, which no field below writes and ParseHeader requires to be
  // zero.
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, 4);
  PutLE16(out + 4, kVersion);
  PutLE16(out + 6, static_cast<std::uint16_t>(kHeaderSize));
  out[8] = h.Compression;
  PutLE64(out + 12, h.LogicalSize);
  PutLE64(out + 20, h.StoredSize);
  std::memcpy(out + 28, h.ID.data(), h.ID.size());
  PutLE64(out + 60, h.XXHash);
  PutLE32(out + 68, h.PayloadCRC);
  // Must come last, because the CRC covers every byte before offset 92.
  PutLE32(out + kCRCOffset, Crc32c(ByteView(out, kCRCOffset)));
  return {};
}

Result<Bytes> MarshalBinary(const Header& header) {
  Bytes out(kHeaderSize);
  KV_TRY(MarshalHeaderTo(header, out.data()));
  return out;
}

Result<Header> ParseHeader(ByteView data) {
  if (data.size() < kHeaderSize) return Error(ErrUnexpectedEOF);
  const std::uint8_t* p = data.data();
  if (std::memcmp(p, kMagic, 4) != 0 || GetLE16(p + 4) != kVersion ||
      GetLE16(p + 6) != kHeaderSize) {
    return Error(ErrInvalidHeader);
  }
  if (!AllZero(p + 9, 3) || !AllZero(p + 72, 20)) return Error(ErrNonzeroReserved);
  Header h;
  h.HeaderCRC = GetLE32(p + kCRCOffset);
  if (Crc32c(ByteView(p, kCRCOffset)) != h.HeaderCRC) return Error(ErrHeaderCRC);
  h.Compression = p[8];
  if (h.Compression > kCompressionZstd) return Error(ErrUnsupportedCompression);
  // The sizes are returned as read and not compared with data.size(); that is left to the caller,
  // as header-only input is valid here.
  h.LogicalSize = GetLE64(p + 12);
  h.StoredSize = GetLE64(p + 20);
  std::memcpy(h.ID.data(), p + 28, h.ID.size());
  h.XXHash = GetLE64(p + 60);
  h.PayloadCRC = GetLE32(p + 68);
  return h;
}

}  // namespace kv::objectstore
