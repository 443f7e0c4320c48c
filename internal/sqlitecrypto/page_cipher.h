#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::sqlitecrypto {

// The HKDF info that turns a metadata key into a catalog page key. Every program
// that reads or writes a repository's catalogs must use this exact text; it is
// never changed once catalogs exist.
inline constexpr std::string_view kPageKeyLabel = "kelvora/sqlitecrypto/aes-256-xts/v1";
static_assert(kPageKeyLabel.size() == 35);

inline constexpr Sentinel ErrMetadataKeySize{"sqlitecrypto: metadata key must be 32 bytes"};

// AES-256-XTS over whole data units, keyed once. The 64-byte XTS key (data key,
// then tweak key) lives only inside the prepared OpenSSL contexts; each call works
// on a private copy of them, so one PageCipher may be used from any number of
// threads at once.
class PageCipher {
 public:
  ~PageCipher();
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;

  // Makes a cipher from a 64-byte XTS key. The caller wipes its copy of the key.
  static Result<std::unique_ptr<PageCipher>> FromXtsKey(ByteView xts_key);

  // Encrypts or decrypts `unit` in place as the data unit numbered `unit_number`
  // (a 128-bit little-endian tweak whose upper half is zero). Units must be at
  // least 16 bytes; the catalog uses 512 and 4096.
  Result<> Encrypt(std::uint64_t unit_number, std::span<std::uint8_t> unit) const;
  Result<> Decrypt(std::uint64_t unit_number, std::span<std::uint8_t> unit) const;

 private:
  PageCipher(void* enc, void* dec) : enc_(enc), dec_(dec) {}
  Result<> Crypt(void* prepared, std::uint64_t unit_number, std::span<std::uint8_t> unit) const;

  void* enc_;  // EVP_CIPHER_CTX keyed for encryption; only ever copied from.
  void* dec_;  // EVP_CIPHER_CTX keyed for decryption; only ever copied from.
};

// Derives the page cipher of a catalog from the 32-byte metadata key: HKDF-SHA-256
// without salt and with kPageKeyLabel as info, 64 bytes of output as the XTS key,
// which is wiped as soon as the cipher holds it. Fails with ErrMetadataKeySize for
// any other key length and with "sqlitecrypto: derive xts key: <cause>" when the
// derivation fails.
Result<std::unique_ptr<PageCipher>> NewPageCipher(ByteView metadata_key);

}  // namespace kv::sqlitecrypto
