#pragma once

// The sealed form of a machine's metadata files (manifest.json): the magic "KVM2",
// a fresh 12-byte nonce, then the AES-256-GCM ciphertext of the plaintext with its
// 16-byte tag last, under the machine's 32-byte metadata key and with no
// additional data. Neither the file's path nor the machine or generation is bound.

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/random.h"

namespace kv::repository {

inline constexpr std::string_view kSealedMetadataMagic = "KVM2";
inline constexpr std::size_t kSealedMetadataNonceSize = 12;
inline constexpr std::size_t kSealedMetadataTagSize = 16;
// Magic, nonce and tag: the size of the seal of an empty plaintext.
inline constexpr std::size_t kSealedMetadataOverhead = 4 + 12 + 16;

inline constexpr Sentinel ErrMetadataLocked{
    "暗号化されたバックアップです。バックアップパスワードで解錠してください"};
inline constexpr Sentinel ErrUnencryptedMetadata{"unencrypted metadata format is not supported"};
inline constexpr Sentinel ErrMetadataKeySize{"machine metadata key must be 32 bytes"};
inline constexpr Sentinel ErrInvalidEncryptedMetadata{"invalid encrypted metadata"};
inline constexpr Sentinel ErrMetadataAuthentication{"metadata authentication failed"};

// The metadata cipher's key check: a key that is not exactly 32 bytes fails with
// ErrMetadataKeySize. The cipher itself is AES-256-GCM with a 12-byte nonce and a
// 16-byte tag, applied by sealMetadata and openMetadata.
Result<> metadataAEAD(ByteView metadata_key);

// Seals `plaintext` under `metadata_key` with a nonce drawn from `random`. Fails
// with ErrMetadataKeySize or the random source's error.
Result<Bytes> sealMetadata(ByteView metadata_key, ByteView plaintext,
                           RandomSource& random = SecureRandom());

// Opens sealed bytes. Checks in this order: an empty key (ErrMetadataLocked), data
// shorter than 4 bytes or without the magic (ErrUnencryptedMetadata), a key that
// is not 32 bytes (ErrMetadataKeySize), data shorter than 32 bytes
// (ErrInvalidEncryptedMetadata), a wrong key or altered data
// (ErrMetadataAuthentication).
Result<Bytes> openMetadata(ByteView metadata_key, ByteView sealed);

// Reads the whole file at the native `path` and opens it. A read failure is
// returned unchanged (a missing file gives IsNotFound).
Result<Bytes> readMetadata(const std::string& path, ByteView metadata_key);

}  // namespace kv::repository
