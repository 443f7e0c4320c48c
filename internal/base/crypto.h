#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/wipe.h"

namespace kv {

using Digest32 = std::array<std::uint8_t, 32>;

// SHA-256 and HMAC-SHA-256 (OpenSSL). Thread-safe: no shared context.
Digest32 Sha256(ByteView data);
Digest32 HmacSha256(ByteView key, ByteView data);

// Incremental HMAC-SHA-256 for messages assembled from parts.
class HmacSha256Builder {
 public:
  explicit HmacSha256Builder(ByteView key);
  ~HmacSha256Builder();
  HmacSha256Builder(const HmacSha256Builder&) = delete;
  HmacSha256Builder& operator=(const HmacSha256Builder&) = delete;
  HmacSha256Builder& Add(ByteView data);
  HmacSha256Builder& Add(std::string_view text) { return Add(AsBytes(text)); }
  Digest32 Finish();
  // Starts a new message under the same key, dropping what was added since the
  // last start; cheaper than a new builder for callers that MAC message after
  // message.
  HmacSha256Builder& Restart();

 private:
  void* ctx_;  // EVP_MAC_CTX
};

// HKDF-SHA-256 (RFC 5869) of `length` bytes.
Result<SecretBytes> HkdfSha256(ByteView key, ByteView salt, ByteView info, std::size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// Returns ciphertext || tag.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// The same into `out`, which must be exactly plaintext.size() + kGcmTagSize bytes
// long; for callers that place the sealed bytes inside a larger record without a copy.
// `out` may not overlap `plaintext` except when both start at the same byte.
Result<> AesGcmSealTo(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                      std::span<std::uint8_t> out);
// The same for a plaintext given as consecutive parts (sealed as their
// concatenation, without assembling it); `out` is the total length plus the tag.
// A part may start at the same byte as its place in `out` (sealing in place).
Result<> AesGcmSealPartsTo(ByteView key, ByteView nonce, std::span<const ByteView> parts,
                           ByteView aad, std::span<std::uint8_t> out);
// Opens ciphertext || tag; fails with ErrAuthentication when the tag does not match.
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);
// The same in place: the plaintext replaces the ciphertext at the start of `sealed`
// and its length is returned; on failure the bytes are wiped.
Result<std::size_t> AesGcmOpenInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> sealed,
                                      ByteView aad);

inline constexpr Sentinel ErrAuthentication{"cipher: message authentication failed"};

// AES-256-GCM opening of a message given in consecutive pieces, for callers that
// work on each piece of plaintext while it is still in the cache. Nothing that
// Update returns is authentic until Finish succeeded.
class AesGcmOpener {
 public:
  AesGcmOpener() = default;
  ~AesGcmOpener();
  AesGcmOpener(const AesGcmOpener&) = delete;
  AesGcmOpener& operator=(const AesGcmOpener&) = delete;
  // Starts a message under `key` (32 bytes) and `nonce` (12 bytes) with no
  // additional data; the context is kept for the next message, and so is the
  // key's schedule while the key stays the same.
  Result<> Start(ByteView key, ByteView nonce);
  // Decrypts the next `data.size()` bytes of ciphertext in place.
  Result<> Update(std::span<std::uint8_t> data);
  // Checks the message's 16-byte tag: ErrAuthentication when it does not match.
  Result<> Finish(ByteView tag);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  SecretBytes key_;      // the key the context holds, when it holds one
};

// The error of a failed OpenSSL call: "what: " and the first queued OpenSSL error
// text; clears the thread's OpenSSL error queue.
Error OpenSslError(std::string_view what);

// Constant-time comparison of equal-length buffers; false for different lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace kv
