/*
 * Encrypts and decrypts single units in place with AES-256-XTS, using the unit number as tweak.
 * NewPageCipher derives the XTS key from the metadata key, and FromXtsKey sets up one context for
 * each direction. Crypt works on a copy of the matching context. XTS adds no tag, so a wrong key
 * gives noise instead of an error.
 */
#include "internal/sqlitecrypto/page_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "internal/base/crypto.h"
#include "internal/base/wipe.h"

namespace kv::sqlitecrypto {
namespace {

const EVP_CIPHER* Aes256Xts() {
  // Fetched once, on first use, and kept for the life of the process.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
  return cipher;
}

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

}  // namespace

PageCipher::~PageCipher() {
  EVP_CIPHER_CTX_free(Ctx(enc_));
  EVP_CIPHER_CTX_free(Ctx(dec_));
}

Result<std::unique_ptr<PageCipher>> PageCipher::FromXtsKey(ByteView xts_key) {
  // AES-256-XTS takes two 256-bit keys, hence 64 bytes.
  if (xts_key.size() != 64) return Error("aes-xts: key must be 64 bytes");
  if (Aes256Xts() == nullptr) return OpenSslError("aes-xts");
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Takes ownership before the checks, so a failure frees whichever context was created; freeing
  // null is harmless.
  std::unique_ptr<PageCipher> cipher(new PageCipher(enc, dec));
  if (enc == nullptr || dec == nullptr ||
      EVP_EncryptInit_ex2(enc, Aes256Xts(), xts_key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec, Aes256Xts(), xts_key.data(), nullptr, nullptr) != 1) {
    return OpenSslError("aes-xts");
  }
  return cipher;
}

Result<> PageCipher::Crypt(void* prepared, std::uint64_t unit_number,
                           std::span<std::uint8_t> unit) const {
  std::array<std::uint8_t, 16> tweak{};
  // Unit 7 gives the byte 07 followed by fifteen zeros.
  PutLE64(tweak.data(), unit_number);
  // The prepared context is shared and never written; each call runs on a copy.
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Null cipher and key keep those of the copy, and -1 keeps its direction, so only the tweak is
  // new.
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), Ctx(prepared)) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, tweak.data(), -1, nullptr) != 1 ||
      EVP_CipherUpdate(ctx.get(), unit.data(), &len, unit.data(), static_cast<int>(unit.size())) !=
          1 ||
      static_cast<std::size_t>(len) != unit.size()) {
    return OpenSslError("aes-xts");
  }
  return {};
}

Result<> PageCipher::Encrypt(std::uint64_t unit_number, std::span<std::uint8_t> unit) const {
  return Crypt(enc_, unit_number, unit);
}

Result<> PageCipher::Decrypt(std::uint64_t unit_number, std::span<std::uint8_t> unit) const {
  return Crypt(dec_, unit_number, unit);
}

Result<std::unique_ptr<PageCipher>> NewPageCipher(ByteView metadata_key) {
  if (metadata_key.size() != 32) return Error(ErrMetadataKeySize);
  // Expands 32 bytes to the 64 that XTS needs; the label ties the result to this use.
  auto key = HkdfSha256(metadata_key, {}, AsBytes(kPageKeyLabel), 64);
  if (!key) {
    return Error("sqlitecrypto: derive xts key: " + key.error().message(), key.error());
  }
  auto cipher = PageCipher::FromXtsKey(key->view());
  // Runs whether or not the setup succeeded, since the contexts no longer need this buffer.
  key->Clear();
  return cipher;
}

}  // namespace kv::sqlitecrypto
