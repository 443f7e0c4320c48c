#include "internal/objectstore/codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/crc32c.h"
#include "internal/objectstore/codec_internal.h"
#include "internal/objectstore/errors.h"

namespace kv::objectstore {
namespace {

constexpr int kCompressionLevel = 3;
// Compression is kept only when it saves more than this many bytes.
constexpr std::size_t kMinSaving = 32;

Error ZstdError(std::size_t code) { return Error(std::string("zstd: ") + ZSTD_getErrorName(code)); }

// A process-wide pool of codec contexts. Contexts are made on demand by the caller
// and handed back after use; the pool only keeps idle ones.
template <class Ctx>
class Pool {
 public:
  Ctx* Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    Ctx* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Give(Ctx* c) {
    std::lock_guard lock(mu_);
    idle_.push_back(c);
  }

 private:
  std::mutex mu_;
  std::vector<Ctx*> idle_;  // Guarded by mu_.
};

Pool<ZSTD_CCtx>& Encoders() {
  static auto* pool = new Pool<ZSTD_CCtx>;  // lives as long as the process
  return *pool;
}
Pool<ZSTD_DCtx>& Decoders() {
  static auto* pool = new Pool<ZSTD_DCtx>;
  return *pool;
}

Result<ZSTD_CCtx*> TakeEncoder() {
  if (ZSTD_CCtx* c = Encoders().Take()) return c;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (!c) return Error("zstd: cannot create encoder");
  std::size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kCompressionLevel);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  if (ZSTD_isError(r)) {
    ZSTD_freeCCtx(c);
    return ZstdError(r);
  }
  return c;
}

Result<ZSTD_DCtx*> TakeDecoder() {
  if (ZSTD_DCtx* d = Decoders().Take()) return d;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return Error("zstd: cannot create decoder");
  return d;
}

// Decodes `frame` into `out`, whose length is the most the content may have: at
// most the header's logical size and what the frame can produce. The content's
// length, or the codec's error.
Result<std::size_t> DecompressTo(ByteView frame, std::span<std::uint8_t> out) {
  KV_ASSIGN_OR_RETURN(ZSTD_DCtx * d, TakeDecoder());
  std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) {
    ZSTD_freeDCtx(d);
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return Error(ErrLogicalSize);
    return Error(ErrBadFrame, std::string("zstd: ") + ZSTD_getErrorName(n));
  }
  Decoders().Give(d);
  return n;
}

// The room for the content of `frame`: never more than the header promises nor
// than the frame can produce.
std::size_t ContentRoom(ByteView frame, std::uint64_t logical_size) {
  unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) {
    // Let the decoder name what is wrong with the frame.
    bound = 0;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(logical_size, bound));
}

Result<Bytes> Decompress(ByteView frame, std::uint64_t logical_size) {
  Bytes out(ContentRoom(frame, logical_size));
  KV_ASSIGN_OR_RETURN(std::size_t n, DecompressTo(frame, out));
  out.resize(n);
  return out;
}

}  // namespace

namespace internal {

std::size_t FrameSpace(std::size_t content_size) {
  return content_size > kMinSaving ? ZSTD_compressBound(content_size) : 0;
}

Result<PlainParts> BuildPayload(ByteView content, const ObjectID& id,
                                std::span<std::uint8_t> frame_space, std::uint8_t* header) {
  PlainParts parts;
  Header& h = parts.header;
  h.ID = id;
  h.LogicalSize = content.size();
  h.StoredSize = content.size();
  parts.payload = content;
  // Content of 32 bytes or less can never save more than 32 bytes.
  if (content.size() > kMinSaving) {
    KV_ASSIGN_OR_RETURN(ZSTD_CCtx * c, TakeEncoder());
    std::size_t n =
        ZSTD_compress2(c, frame_space.data(), frame_space.size(), content.data(), content.size());
    // The context is reset on its next use, so it goes back whatever happened.
    Encoders().Give(c);
    if (ZSTD_isError(n)) return ZstdError(n);
    if (content.size() > n + kMinSaving) {
      h.Compression = kCompressionZstd;
      h.StoredSize = n;
      parts.payload = ByteView(frame_space.data(), n);
    }
  }
  h.XXHash = XXH64(content.data(), content.size(), 0);
  h.PayloadCRC = Crc32c(parts.payload);
  KV_TRY(MarshalHeaderTo(h, header));
  h.HeaderCRC = GetLE32(header + 92);
  return parts;
}

Result<Header> CheckDecode(ByteView plain, Bytes& scratch, ByteView* content_out) {
  KV_ASSIGN_OR_RETURN(Header h, ParseHeader(plain));
  if (plain.size() - kHeaderSize != h.StoredSize) return Error(ErrStoredSize);
  ByteView payload = plain.subspan(kHeaderSize);
  if (Crc32c(payload) != h.PayloadCRC) return Error(ErrPayloadCRC);
  ByteView content = payload;
  if (h.Compression == kCompressionZstd) {
    const std::size_t room = ContentRoom(payload, h.LogicalSize);
    if (scratch.size() < room) scratch.resize(room);
    KV_ASSIGN_OR_RETURN(std::size_t n,
                        DecompressTo(payload, std::span<std::uint8_t>(scratch.data(), room)));
    content = ByteView(scratch.data(), n);
  }
  if (content.size() != h.LogicalSize) return Error(ErrLogicalSize);
  if (XXH64(content.data(), content.size(), 0) != h.XXHash) return Error(ErrLogicalXXHash);
  if (content_out) *content_out = content;
  return h;
}

}  // namespace internal

Result<Encoded> EncodeWithID(ByteView content, const ObjectID& id) {
  Encoded e;
  const std::size_t space = internal::FrameSpace(content.size());
  e.bytes.resize(kHeaderSize + std::max(space, content.size()));
  std::span<std::uint8_t> frame_space(e.bytes.data() + kHeaderSize, space);
  KV_ASSIGN_OR_RETURN(auto parts, internal::BuildPayload(content, id, frame_space, e.bytes.data()));
  if (parts.header.Compression == kCompressionNone && !content.empty()) {
    std::memcpy(e.bytes.data() + kHeaderSize, content.data(), content.size());
  }
  e.bytes.resize(kHeaderSize + parts.header.StoredSize);
  e.header = parts.header;
  return e;
}

Result<Decoded> Decode(ByteView plain) {
  KV_ASSIGN_OR_RETURN(Header h, ParseHeader(plain));
  if (plain.size() - kHeaderSize != h.StoredSize) return Error(ErrStoredSize);
  ByteView payload = plain.subspan(kHeaderSize);
  if (Crc32c(payload) != h.PayloadCRC) return Error(ErrPayloadCRC);
  Decoded d;
  if (h.Compression == kCompressionZstd) {
    KV_ASSIGN_OR_RETURN(d.content, Decompress(payload, h.LogicalSize));
  } else {
    d.content.assign(payload.begin(), payload.end());
  }
  if (d.content.size() != h.LogicalSize) return Error(ErrLogicalSize);
  if (XXH64(d.content.data(), d.content.size(), 0) != h.XXHash) return Error(ErrLogicalXXHash);
  d.header = h;
  return d;
}

}  // namespace kv::objectstore
