/*
 * Frames AES-GCM output as one byte string and takes it apart again. Sealing checks the key, draws
 * a nonce and then encrypts. Opening runs the same key check, but only after it has told a missing
 * key and unsealed data apart, so each case gets its own error.
 */
#include "internal/repository/sealed_metadata.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/native_file.h"

namespace kv::repository {

Result<> metadataAEAD(ByteView metadata_key) {
  if (metadata_key.size() != 32) return Error(ErrMetadataKeySize);
  return {};
}

Result<Bytes> sealMetadata(ByteView metadata_key, ByteView plaintext, RandomSource& random) {
  KV_TRY(metadataAEAD(metadata_key));
  std::uint8_t nonce[kSealedMetadataNonceSize];
  KV_TRY(random.Fill(nonce));
  KV_ASSIGN_OR_RETURN(
      Bytes sealed, AesGcmSeal(metadata_key, ByteView(nonce, sizeof nonce), plaintext, ByteView()));
  Bytes out;
  out.reserve(4 + sizeof nonce + sealed.size());
  out.insert(out.end(), kSealedMetadataMagic.begin(), kSealedMetadataMagic.end());
  out.insert(out.end(), nonce, nonce + sizeof nonce);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<Bytes> openMetadata(ByteView metadata_key, ByteView sealed) {
  if (metadata_key.empty()) return Error(ErrMetadataLocked);
  // The size test has to come first, since std::equal reads four bytes of `sealed`.
  if (sealed.size() < 4 ||
      !std::equal(kSealedMetadataMagic.begin(), kSealedMetadataMagic.end(), sealed.begin())) {
    return Error(ErrUnencryptedMetadata);
  }
  KV_TRY(metadataAEAD(metadata_key));
  // Keeps both subspan calls below in range: 32 bytes leave 16 after magic and nonce, just the
  // tag.
  if (sealed.size() < kSealedMetadataOverhead) return Error(ErrInvalidEncryptedMetadata);
  auto plain = AesGcmOpen(metadata_key, sealed.subspan(4, kSealedMetadataNonceSize),
                          sealed.subspan(4 + kSealedMetadataNonceSize), ByteView());
  // The cipher's own error is replaced here, so callers match one sentinel.
  if (!plain) return Error(ErrMetadataAuthentication);
  return std::move(*plain);
}

Result<Bytes> readMetadata(const std::string& path, ByteView metadata_key) {
  KV_ASSIGN_OR_RETURN(Bytes sealed, ReadWholeFile(path));
  return openMetadata(metadata_key, sealed);
}

}  // namespace kv::repository
