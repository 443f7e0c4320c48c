/*
 * Turns AES-GCM output into a pair of Base64 strings and back, and reads and writes that pair as
 * JSON. Sealing and opening must be given the same additional data, or authentication fails.
 */
#include "internal/repocrypto/box.h"

#include <array>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kv::repocrypto {

Result<Box> SealBox(ByteView key, ByteView plaintext, std::string_view aad, RandomSource& random) {
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  // GCM must not reuse a nonce under one key, so a failed draw returns before anything is sealed.
  KV_TRY(random.Fill(nonce));
  KV_ASSIGN_OR_RETURN(Bytes sealed, AesGcmSeal(key, nonce, plaintext, AsBytes(aad)));
  return Box{Base64EncodeRaw(nonce), Base64EncodeRaw(sealed)};
}

Result<SecretBytes> OpenBox(ByteView key, const Box& box, std::string_view aad) {
  KV_ASSIGN_OR_RETURN(Bytes nonce, Base64DecodeRaw(box.nonce));
  if (nonce.size() != kGcmNonceSize) return Error("box nonce is not 12 bytes");
  KV_ASSIGN_OR_RETURN(Bytes sealed, Base64DecodeRaw(box.data));
  KV_ASSIGN_OR_RETURN(Bytes plain, AesGcmOpen(key, nonce, sealed, AsBytes(aad)));
  return SecretBytes(std::move(plain));
}

const json::Record<Box>& BoxRecord() {
  // Built once on first use; the order here is the order of the written members.
  static const json::Record<Box> record(
      {json::Member("nonce", &Box::nonce), json::Member("data", &Box::data)});
  return record;
}

OrderedJson BoxToJson(const Box& box) { return BoxRecord().Encode(box); }

Result<> ReadBoxField(const JsonValue& object, std::string_view key, Box& out) {
  const JsonValue* v = object.Find(key);
  // A missing or null member succeeds and leaves `out` as the caller had it.
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Error(std::string(key) + ": not an object");
  if (auto r = BoxRecord().DecodeMembers(*v, out); !r) return r.error().Wrap(key);
  return {};
}

}  // namespace kv::repocrypto
