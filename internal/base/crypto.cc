/*
 * Provides SHA-256, HMAC, HKDF and AES-256-GCM on top of OpenSSL. Sealing funnels through
 * AesGcmSealPartsTo, and the one-shot sealing and opening calls share StartGcm for key, nonce and
 * additional data. HmacSha256Builder and AesGcmOpener own a context that lives across calls; the
 * opener needs Start, then Update for the pieces in order, then Finish. A tag mismatch is reported
 * as ErrAuthentication, apart from other OpenSSL failures, which carry the library's text.
 */
#include "internal/base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cassert>
#include <memory>

namespace kv {
namespace {

EVP_MAC* HmacAlgorithm() {
  // Fetched on first use and kept for the life of the process, which saves a provider lookup per
  // MAC; initialization of a static local is thread-safe.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  assert(mac != nullptr);
  return mac;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

}  // namespace

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Drops the remaining queued errors too, so a later failure on this thread does not report a
  // stale one.
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

Digest32 Sha256(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

HmacSha256Builder::HmacSha256Builder(ByteView key) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacAlgorithm());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  static const std::uint8_t kEmpty = 0;
  // A null key pointer would mean "keep the current key", which a new context lacks. An empty key
  // therefore passes a real address with length 0.
  int ok = EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params);
  assert(ok == 1);
  (void)ok;
  ctx_ = ctx;
}

HmacSha256Builder::~HmacSha256Builder() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

HmacSha256Builder& HmacSha256Builder::Add(ByteView data) {
  if (!data.empty()) EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

// Ends the message; Restart must come before more data is added.
Digest32 HmacSha256Builder::Finish() {
  Digest32 out;
  std::size_t len = 0;
  EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &len, out.size());
  return out;
}

HmacSha256Builder& HmacSha256Builder::Restart() {
  // Without a key the context starts again under the one it has.
  int ok = EVP_MAC_init(static_cast<EVP_MAC_CTX*>(ctx_), nullptr, 0, nullptr);
  assert(ok == 1);
  (void)ok;
  return *this;
}

Digest32 HmacSha256(ByteView key, ByteView data) {
  return HmacSha256Builder(key).Add(data).Finish();
}

Result<SecretBytes> HkdfSha256(ByteView key, ByteView salt, ByteView info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return OpenSslError("hkdf");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released already.
  EVP_KDF_free(kdf);
  if (!ctx) return OpenSslError("hkdf");
  // Room for digest, key, salt and info plus the end marker.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  // OpenSSL refuses a key without a buffer; RFC 5869 allows empty keying material.
  static const std::uint8_t kEmptyKey = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.empty() ? &kEmptyKey : key.data()),
      key.size());
  // Without a salt, HKDF uses a block of zeros as RFC 5869 defines, so the parameter can be left
  // out.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), length, params);
  // Freed before the result is checked, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return OpenSslError("hkdf");
  return out;
}

namespace {

// An AES-256-GCM context under `key` and `nonce` (checked by the caller) that has
// taken in `aad`, for sealing or for opening.
Result<CipherCtx> StartGcm(bool seal, ByteView key, ByteView nonce, ByteView aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (!ctx || init(ctx.get(), Aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
    return OpenSslError("aes-gcm");
  }
  const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int len = 0;
  // A null output pointer makes OpenSSL take the input as additional data. This has to happen
  // before any message bytes are processed.
  if (!aad.empty() &&
      update(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return OpenSslError("aes-gcm");
  }
  return ctx;
}

}  // namespace

Result<> AesGcmSealPartsTo(ByteView key, ByteView nonce, std::span<const ByteView> parts,
                           ByteView aad, std::span<std::uint8_t> out) {
  std::size_t total = 0;
  for (ByteView p : parts) total += p.size();
  // The ciphertext is as long as the plaintext, so parts of 96 and 904 bytes need 1016 bytes:
  // ciphertext at 0 to 999, tag at 1000 to 1015.
  assert(out.size() == total + kGcmTagSize);
  if (key.size() != 32) return Error("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) return Error("aes-gcm: nonce must be 12 bytes");
  KV_ASSIGN_OR_RETURN(CipherCtx ctx, StartGcm(true, key, nonce, aad));
  int len = 0;
  std::size_t at = 0;
  for (ByteView p : parts) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, p.data(), static_cast<int>(p.size())) !=
        1) {
      return OpenSslError("aes-gcm");
    }
    at += static_cast<std::size_t>(len);  // GCM is a stream mode: all input comes out at once
  }
  // The final call adds no ciphertext in GCM but completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + total) != 1) {
    return OpenSslError("aes-gcm");
  }
  return {};
}

Result<> AesGcmSealTo(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                      std::span<std::uint8_t> out) {
  const ByteView parts[] = {plaintext};
  return AesGcmSealPartsTo(key, nonce, parts, aad, out);
}

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kGcmTagSize);
  KV_TRY(AesGcmSealTo(key, nonce, plaintext, aad, out));
  return out;
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != 32) return Error("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) return Error("aes-gcm: nonce must be 12 bytes");
  // Even an empty plaintext carries a tag, so 16 bytes is the shortest valid input and opens to
  // nothing.
  if (sealed.size() < kGcmTagSize) return Error(ErrAuthentication);
  std::size_t n = sealed.size() - kGcmTagSize;
  KV_ASSIGN_OR_RETURN(CipherCtx ctx, StartGcm(false, key, nonce, aad));
  int len = 0;
  Bytes out(n);
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
    return OpenSslError("aes-gcm");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1) {
    return OpenSslError("aes-gcm");
  }
  // The tag is checked only here, after the plaintext has been written to out. On a mismatch the
  // unauthenticated bytes are wiped before the error is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    ERR_clear_error();
    Wipe(out);
    return Error(ErrAuthentication);
  }
  return out;
}

Result<std::size_t> AesGcmOpenInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> sealed,
                                      ByteView aad) {
  if (key.size() != 32) return Error("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) return Error("aes-gcm: nonce must be 12 bytes");
  if (sealed.size() < kGcmTagSize) return Error(ErrAuthentication);
  const std::size_t n = sealed.size() - kGcmTagSize;
  KV_ASSIGN_OR_RETURN(CipherCtx ctx, StartGcm(false, key, nonce, aad));
  int len = 0;
  // The tag is set before the ciphertext is overwritten by the plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, sealed.data() + n) != 1) {
    return OpenSslError("aes-gcm");
  }
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), sealed.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
    return OpenSslError("aes-gcm");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), sealed.data() + n, &len) != 1) {
    ERR_clear_error();
    // Covers the n bytes that may hold plaintext; the tag behind them was not overwritten.
    Wipe(sealed.first(n));
    return Error(ErrAuthentication);
  }
  return n;
}

AesGcmOpener::~AesGcmOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

Result<> AesGcmOpener::Start(ByteView key, ByteView nonce) {
  if (key.size() != 32) return Error("aes-gcm: key must be 32 bytes");
  if (nonce.size() != kGcmNonceSize) return Error("aes-gcm: nonce must be 12 bytes");
  // Created by the first Start and reused by later ones, until the destructor frees it.
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr) return OpenSslError("aes-gcm");
  // Under the key the context holds only the nonce is set; the key's schedule stays.
  const bool same_key = ConstantTimeEqual(key_.view(), key);
  if (EVP_DecryptInit_ex2(ctx, same_key ? nullptr : Aes256Gcm(), same_key ? nullptr : key.data(),
                          nonce.data(), nullptr) != 1) {
    // Forgetting the key makes the next Start load cipher and key afresh, since an empty key_
    // cannot equal a 32-byte key.
    key_.Clear();
    return OpenSslError("aes-gcm");
  }
  // Recorded only once the context has accepted the key, so key_ does not claim a key that failed
  // to load.
  if (!same_key) key_ = SecretBytes(Bytes(key.begin(), key.end()));
  return {};
}

// Successive calls continue one stream, so pieces must arrive in message order, but they may be
// cut at any byte.
Result<> AesGcmOpener::Update(std::span<std::uint8_t> data) {
  int len = 0;
  if (!data.empty() && EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data(), &len,
                                         data.data(), static_cast<int>(data.size())) != 1) {
    return OpenSslError("aes-gcm");
  }
  return {};
}

Result<> AesGcmOpener::Finish(ByteView tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (tag.size() != kGcmTagSize) return Error(ErrAuthentication);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return OpenSslError("aes-gcm");
  }
  // The final call wants an output buffer, although GCM has no bytes left to deliver.
  std::uint8_t none[16];
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx, none, &len) != 1) {
    // A mismatch is an expected outcome, so its queue entries are dropped. The plaintext from
    // Update is still in the caller's buffers and must be discarded there.
    ERR_clear_error();
    return Error(ErrAuthentication);
  }
  return {};
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // The size check comes first so that the comparison does not read past the shorter buffer. Only
  // the contents are compared in constant time; a difference in length returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kv
