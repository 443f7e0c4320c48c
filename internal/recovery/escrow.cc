/*
 * Seals a recovery secret so that the holder of the escrow private key can open it. Escrow makes a
 * one-time X25519 key pair, combines its private half with the escrow public key, and seals the
 * secret under a key derived from the result. The one-time public half is stored beside the box,
 * and OpenEscrowBox combines it with the escrow private key to reach the same derived key. Both
 * tie key and box to the slot's IDs and revision, so these must be final before Escrow runs.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/recovery/recovery_internal.h"

namespace kv::recovery::internal {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Result<Pkey> PrivateKey(ByteView raw) {
  if (raw.size() != 32) return Error("x25519: private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) return OpenSslError("x25519 private key");
  return key;
}

Result<Pkey> PublicKey(ByteView raw) {
  if (raw.size() != 32) return Error("x25519: invalid public key");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) return OpenSslError("x25519 public key");
  return key;
}

Result<Bytes> RawPublic(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) {
    return OpenSslError("x25519 public key");
  }
  return out;
}

// `own` must hold a private key, while `peer` needs only the public half. Either side of the
// exchange gets the same 32 bytes.
Result<SecretBytes> SharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) {
    return OpenSslError("x25519");
  }
  SecretBytes shared(32);
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
    return OpenSslError("x25519");
  }
  return shared;
}

// The key that seals the escrow box, from the X25519 shared secret and the slot.
Result<SecretBytes> EscrowKek(const SecretBytes& shared, const Slot& slot) {
  // The shared secret is not used as a key directly. HKDF mixes in the slot, so the same shared
  // secret gives one key for revision 1 and another for revision 2.
  std::string info =
      Aad(slot.repository_id, slot.machine_id, slot.recovery_id, kPurposeEscrowKek, slot.revision);
  return HkdfSha256(shared.view(), {}, AsBytes(info), 32);
}

// Differs from the text in EscrowKek by its purpose, which keeps key derivation and box
// authentication apart.
std::string BoxAad(const Slot& slot) {
  return Aad(slot.repository_id, slot.machine_id, slot.recovery_id, kPurposeEscrowBox,
             slot.revision);
}

}  // namespace

Result<Bytes> X25519PublicKey(ByteView private_key) {
  KV_ASSIGN_OR_RETURN(Pkey key, PrivateKey(private_key));
  return RawPublic(key.get());
}

Result<EscrowBox> Escrow(ByteView secret, const Slot& slot, std::string_view escrow_public_key,
                         RandomSource& random) {
  if (escrow_public_key.empty()) return Error("installation setting EscrowPublicKey is not set");
  KV_ASSIGN_OR_RETURN(Bytes escrow_raw, Base64Decode(escrow_public_key), "escrow public key");
  KV_ASSIGN_OR_RETURN(Pkey escrow_key, PublicKey(escrow_raw), "escrow public key");
  // The one-time private key is not put in the result, so rebuilding the shared secret later takes
  // the escrow private key.
  SecretBytes ephemeral_raw(32);
  KV_TRY(random.Fill(ephemeral_raw.span()));
  KV_ASSIGN_OR_RETURN(Pkey ephemeral, PrivateKey(ephemeral_raw.view()));
  KV_ASSIGN_OR_RETURN(Bytes ephemeral_public, RawPublic(ephemeral.get()));
  KV_ASSIGN_OR_RETURN(SecretBytes shared, SharedSecret(ephemeral.get(), escrow_key.get()));
  KV_ASSIGN_OR_RETURN(SecretBytes kek, EscrowKek(shared, slot));
  KV_ASSIGN_OR_RETURN(repocrypto::Box box,
                      repocrypto::SealBox(kek.view(), secret, BoxAad(slot), random));
  return EscrowBox{kEscrowKeyID, Base64Encode(ephemeral_public), box.nonce, box.data};
}

Result<SecretBytes> OpenEscrowBox(const Slot& slot, ByteView escrow_private_key) {
  const EscrowBox& escrow = slot.company_escrow_box;
  KV_ASSIGN_OR_RETURN(Bytes ephemeral_raw, Base64Decode(escrow.ephemeral_public_key),
                      "ephemeral public key");
  KV_ASSIGN_OR_RETURN(Pkey ephemeral, PublicKey(ephemeral_raw));
  KV_ASSIGN_OR_RETURN(Pkey own, PrivateKey(escrow_private_key));
  KV_ASSIGN_OR_RETURN(SecretBytes shared, SharedSecret(own.get(), ephemeral.get()));
  KV_ASSIGN_OR_RETURN(SecretBytes kek, EscrowKek(shared, slot));
  // If the slot's IDs or revision were changed after sealing, both the derived key and the
  // associated data differ and the box does not open.
  return repocrypto::OpenBox(kek.view(), repocrypto::Box{escrow.nonce, escrow.data}, BoxAad(slot));
}

}  // namespace kv::recovery::internal
