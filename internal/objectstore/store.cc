#include "internal/objectstore/store.h"

#include <cstring>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/codec_internal.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store_internal.h"

namespace kv::objectstore {
namespace {

constexpr char kEncryptedMagic[4] = {'K', 'V', 'E', '2'};
constexpr std::size_t kMagicSize = 4;
constexpr std::size_t kPrefixSize = kMagicSize + kGcmNonceSize;

bool HasEncryptedMagic(ByteView b) {
  return b.size() >= kMagicSize && std::memcmp(b.data(), kEncryptedMagic, kMagicSize) == 0;
}

}  // namespace

namespace internal {

Result<> requireKey(const Store& store) {
  if (store.Key.size() != 32) return Error(ErrKeyRequired);
  return {};
}

Result<ByteView> objectAEAD(ByteView key) {
  if (key.size() != 32) return Error(ErrKeySize);
  return key;
}

bool corruptObjectError(const Error* err) {
  if (!err) return false;
  static constexpr std::string_view kPhrases[] = {
      "corrupt",        "authentication failed", "invalid encrypted",
      "not supported",  "does not match",        "object header",
      "object path/id mismatch", "keyed object ID"};
  const std::string& text = err->message();
  for (std::string_view phrase : kPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Clock& ClockOf(const Store& store) { return store.clock ? *store.clock : SystemClock(); }
RandomSource& RandomOf(const Store& store) {
  return store.random ? *store.random : SecureRandom();
}

}  // namespace internal

ObjectID Store::ID(ByteView content) const {
  return HmacSha256Builder(Key).Add(kObjectIDDomain).Add(content).Finish();
}

Result<Encoded> Store::EncodeWithID(ByteView content, const ObjectID& id) const {
  KV_TRY(internal::requireKey(*this));
  Encoded e;
  // Lay the plain object out where the seal puts its ciphertext, then seal in place.
  KV_ASSIGN_OR_RETURN(e.header,
                      internal::EncodePlainInto(content, id, e.bytes, kPrefixSize, kGcmTagSize));
  KV_ASSIGN_OR_RETURN(ByteView key, internal::objectAEAD(Key));
  std::memcpy(e.bytes.data(), kEncryptedMagic, kMagicSize);
  std::span<std::uint8_t> nonce(e.bytes.data() + kMagicSize, kGcmNonceSize);
  KV_TRY(internal::RandomOf(*this).Fill(nonce));
  std::span<std::uint8_t> body(e.bytes.data() + kPrefixSize, e.bytes.size() - kPrefixSize);
  KV_TRY(AesGcmSealTo(key, nonce, body.first(body.size() - kGcmTagSize), {}, body));
  return e;
}

Result<Decoded> Store::Decode(ByteView object, bool verify) const {
  KV_TRY(internal::requireKey(*this));
  if (!HasEncryptedMagic(object)) return Error(ErrUnencryptedFormat);
  KV_ASSIGN_OR_RETURN(ByteView key, internal::objectAEAD(Key));
  if (object.size() < kPrefixSize + kGcmTagSize) return Error(ErrInvalidEncrypted);
  auto plain = AesGcmOpen(key, object.subspan(kMagicSize, kGcmNonceSize),
                          object.subspan(kPrefixSize), {});
  if (!plain) return Error(ErrAuthenticationFailed);
  KV_ASSIGN_OR_RETURN(Decoded d, objectstore::Decode(*plain));
  if (verify && ID(d.content) != d.header.ID) return Error(ErrKeyedIDMismatch);
  return d;
}

Result<Bytes> Store::Get(const ObjectID& id, bool verify) const {
  KV_TRY(internal::requireKey(*this));
  KV_ASSIGN_OR_RETURN(Bytes file, ReadWholeFile(PathOf(id)));
  KV_ASSIGN_OR_RETURN(Decoded d, Decode(file, verify));
  if (d.header.ID != id) return Error(ErrPathIDMismatch);
  return std::move(d.content);
}

std::string Store::PathOf(const ObjectID& id) const { return Root + "/" + RelPath(id); }

}  // namespace kv::objectstore
