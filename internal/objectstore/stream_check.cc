#include "internal/objectstore/stream_check.h"

#define XXH_STATIC_LINKING_ONLY   // XXH64_state_t on the stack
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>

#include "internal/base/crc32c.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store_internal.h"

namespace kv::objectstore {
namespace {

constexpr std::size_t kPrefixSize = kEncryptedPrefixSize;
// The most content decoded here: a block of a partition image, the largest object
// written; larger objects are left to the whole-file check. So this check never
// grows the caller's buffer past a block, whatever a header not yet authenticated
// claims.
constexpr std::uint64_t kMaxContent = std::uint64_t{4} << 20;

// Reads exactly `n` bytes; false at an error or an early end.
bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The checks that run over the payload as its pieces come: CRC-32C of the
// payload; the content (the payload, or what its frame decodes to) hashed with
// XXH64 and, when asked, with the keyed ID's HMAC.
class PayloadChecks {
 public:
  // `hmac`, when set, is the keyed ID's MAC, started and given the domain.
  PayloadChecks(const Header& h, ZSTD_DCtx* decoder, std::span<std::uint8_t> content,
                HmacSha256Builder* hmac)
      : h_(h), decoder_(decoder), content_(content), hmac_(hmac) {
    XXH64_reset(&xxh_, 0);
  }

  // Takes the next piece of payload; false once the content cannot be valid.
  bool Add(ByteView payload) {
    crc_ = Crc32cExtend(crc_, payload);
    if (decoder_ == nullptr) {
      produced_ += payload.size();
      if (produced_ > h_.LogicalSize) return false;
      Hash(payload);
      return true;
    }
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    ZSTD_outBuffer out{content_.data(), static_cast<std::size_t>(h_.LogicalSize), produced_};
    while (in.pos < in.size) {
      // One frame and nothing after it, as a valid object has.
      if (frame_done_) return false;
      const std::size_t in_before = in.pos;
      const std::size_t out_before = out.pos;
      const std::size_t r = ZSTD_decompressStream(decoder_, &out, &in);
      if (ZSTD_isError(r)) return false;
      Hash(ByteView(content_.data() + out_before, out.pos - out_before));
      if (r == 0) frame_done_ = true;
      if (in.pos == in_before && out.pos == out_before) return false;  // the room is full
    }
    produced_ = out.pos;
    return true;
  }

  // True when the payload and its content passed every check.
  bool Passed() {
    if (crc_ != h_.PayloadCRC) return false;
    if (decoder_ != nullptr && !frame_done_) return false;
    if (produced_ != h_.LogicalSize) return false;
    if (XXH64_digest(&xxh_) != h_.XXHash) return false;
    return !hmac_ || hmac_->Finish() == h_.ID;
  }

 private:
  void Hash(ByteView content) {
    if (content.empty()) return;
    XXH64_update(&xxh_, content.data(), content.size());
    if (hmac_) hmac_->Add(content);
  }

  const Header& h_;
  ZSTD_DCtx* const decoder_;               // null for a payload stored as is
  const std::span<std::uint8_t> content_;  // at least LogicalSize bytes when decoding
  std::uint32_t crc_ = 0;
  XXH64_state_t xxh_;
  HmacSha256Builder* const hmac_;  // null without the keyed ID's check
  std::size_t produced_ = 0;
  bool frame_done_ = false;
};

}  // namespace

StreamCheckState::~StreamCheckState() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decoder_)); }

std::optional<Header> StreamCheckState::Check(const Store& store, const std::string& path,
                                              StreamCheckState& state, Bytes* grow,
                                              std::span<std::uint8_t> room, bool verify) {
  if (store.Key.size() != 32) return std::nullopt;
  auto file = OpenFile(path, O_RDONLY);
  if (!file) return std::nullopt;
  const int fd = file->get();
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kPrefixSize + kHeaderSize + kGcmTagSize) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Bytes& piece = state.piece_;
  if (piece.size() < StreamCheckState::kPieceSize) piece.resize(StreamCheckState::kPieceSize);
  std::uint8_t prefix[kPrefixSize];
  if (!ReadFull(fd, prefix, kPrefixSize) ||
      !internal::HasEncryptedMagic(ByteView(prefix, kPrefixSize))) {
    return std::nullopt;
  }
  if (!state.opener_.Start(store.Key, ByteView(prefix + sizeof(kEncryptedMagic), kGcmNonceSize)))
    return std::nullopt;

  // The header comes first, in a piece of its own.
  const std::uint64_t sealed = size - kPrefixSize - kGcmTagSize;
  if (!ReadFull(fd, piece.data(), kHeaderSize) ||
      !state.opener_.Update(std::span(piece.data(), kHeaderSize))) {
    return std::nullopt;
  }
  auto parsed = ParseHeader(ByteView(piece.data(), kHeaderSize));
  if (!parsed || parsed->StoredSize != sealed - kHeaderSize || parsed->LogicalSize > kMaxContent) {
    return std::nullopt;
  }
  const Header h = *parsed;

  ZSTD_DCtx* decoder = nullptr;
  if (h.Compression == kCompressionZstd) {
    decoder = static_cast<ZSTD_DCtx*>(state.decoder_);
    if (decoder == nullptr) {
      decoder = ZSTD_createDCtx();
      if (decoder == nullptr) return std::nullopt;
      state.decoder_ = decoder;
    }
    // The content is decoded straight into its final place, which is also the
    // decoder's window.
    if (ZSTD_isError(ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_stableOutBuffer, 1))) {
      return std::nullopt;
    }
  }
  if (decoder != nullptr) {
    if (grow != nullptr) {
      if (grow->size() < h.LogicalSize) grow->resize(h.LogicalSize);
      room = *grow;
    }
    if (room.size() < h.LogicalSize) return std::nullopt;
  }
  HmacSha256Builder* hmac = nullptr;
  if (verify) {
    if (state.hmac_ && ConstantTimeEqual(state.hmac_key_.view(), store.Key)) {
      state.hmac_->Restart();
    } else {
      state.hmac_.emplace(store.Key);
      state.hmac_key_ = SecretBytes(store.Key);
    }
    hmac = &*state.hmac_;
    hmac->Add(kObjectIDDomain);
  }
  PayloadChecks checks(h, decoder, room, hmac);
  bool ok = true;
  for (std::uint64_t left = h.StoredSize; ok && left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    std::span<std::uint8_t> p(piece.data(), n);
    ok = ReadFull(fd, p.data(), n) && state.opener_.Update(p) && checks.Add(p);
    left -= n;
  }
  if (!ok) {
    if (decoder != nullptr) {
      // A decoder that failed is not used again.
      ZSTD_freeDCtx(decoder);
      state.decoder_ = nullptr;
    }
    return std::nullopt;
  }
  std::uint8_t tag[kGcmTagSize + 1];
  // The file ends with the tag, as its length said when it was opened.
  if (!ReadFull(fd, tag, kGcmTagSize) || ::read(fd, tag + kGcmTagSize, 1) != 0 ||
      !state.opener_.Finish(ByteView(tag, kGcmTagSize)) || !checks.Passed()) {
    return std::nullopt;
  }
  return h;
}

std::optional<Header> StreamCheckFile(const Store& store, const std::string& path,
                                      StreamCheckState& state, Bytes& content, bool verify) {
  return StreamCheckState::Check(store, path, state, &content, {}, verify);
}

std::optional<Header> StreamCheckFile(const Store& store, const std::string& path,
                                      StreamCheckState& state, std::span<std::uint8_t> content,
                                      bool verify) {
  return StreamCheckState::Check(store, path, state, nullptr, content, verify);
}

}  // namespace kv::objectstore
