#include "internal/objectstore/store.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/codec_internal.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store_internal.h"
#include "internal/platform/shared_file.h"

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
  // A file shorter than its header reads as an end of file; every other read
  // failure carries a system code and no sentinel.
  static const Sentinel* const kKinds[] = {
      &ErrEOF,           &ErrUnexpectedEOF,        &ErrInvalidHeader,   &ErrNonzeroReserved,
      &ErrHeaderCRC,     &ErrUnsupportedCompression, &ErrStoredSize,    &ErrPayloadCRC,
      &ErrLogicalSize,   &ErrLogicalXXHash,        &ErrBadFrame,        &ErrUnencryptedFormat,
      &ErrInvalidEncrypted, &ErrAuthenticationFailed, &ErrKeyedIDMismatch, &ErrExistingMismatch,
      &ErrPathIDMismatch};
  for (const Sentinel* kind : kKinds) {
    if (err->Is(*kind)) return true;
  }
  return false;
}

Clock& ClockOf(const Store& store) { return store.clock ? *store.clock : SystemClock(); }
RandomSource& RandomOf(const Store& store) { return store.random ? *store.random : SecureRandom(); }

}  // namespace internal

ObjectID Store::ID(ByteView content) const {
  return HmacSha256Builder(Key).Add(kObjectIDDomain).Add(content).Finish();
}

Result<Encoded> Store::EncodeWithID(ByteView content, const ObjectID& id) const {
  KV_TRY(internal::requireKey(*this));
  Encoded e;
  // "KVE2" | nonce | sealed header | sealed payload | tag. A frame is written where
  // its ciphertext goes and sealed in place; raw content is sealed straight from
  // the caller's buffer. Either way the payload is never copied.
  constexpr std::size_t kPayloadAt = kPrefixSize + kHeaderSize;
  const std::size_t space = internal::FrameSpace(content.size());
  e.bytes.resize(kPayloadAt + std::max(space, content.size()) + kGcmTagSize);
  std::uint8_t header[kHeaderSize];
  KV_ASSIGN_OR_RETURN(auto parts, internal::BuildPayload(
                                      content, id, {e.bytes.data() + kPayloadAt, space}, header));
  e.header = parts.header;
  e.bytes.resize(kPayloadAt + e.header.StoredSize + kGcmTagSize);
  KV_ASSIGN_OR_RETURN(ByteView key, internal::objectAEAD(Key));
  std::memcpy(e.bytes.data(), kEncryptedMagic, kMagicSize);
  std::span<std::uint8_t> nonce(e.bytes.data() + kMagicSize, kGcmNonceSize);
  KV_TRY(internal::RandomOf(*this).Fill(nonce));
  const ByteView plain[] = {ByteView(header, kHeaderSize), parts.payload};
  KV_TRY(AesGcmSealPartsTo(key, nonce, plain, {},
                           {e.bytes.data() + kPrefixSize, e.bytes.size() - kPrefixSize}));
  return e;
}

Result<Decoded> Store::Decode(ByteView object, bool verify) const {
  KV_TRY(internal::requireKey(*this));
  if (!HasEncryptedMagic(object)) return Error(ErrUnencryptedFormat);
  KV_ASSIGN_OR_RETURN(ByteView key, internal::objectAEAD(Key));
  if (object.size() < kPrefixSize + kGcmTagSize) return Error(ErrInvalidEncrypted);
  auto plain =
      AesGcmOpen(key, object.subspan(kMagicSize, kGcmNonceSize), object.subspan(kPrefixSize), {});
  if (!plain) return Error(ErrAuthenticationFailed);
  KV_ASSIGN_OR_RETURN(Decoded d, objectstore::Decode(*plain));
  if (verify && ID(d.content) != d.header.ID) return Error(ErrKeyedIDMismatch);
  return d;
}

Result<Bytes> Store::Get(const ObjectID& id, bool verify) const {
  KV_TRY(internal::requireKey(*this));
  const std::string path = PathOf(id);
  KV_ASSIGN_OR_RETURN(Bytes file, platform::OnServerShare(path) ? platform::ReadServerFile(path)
                                                                  : ReadWholeFile(path));
  KV_ASSIGN_OR_RETURN(Decoded d, Decode(file, verify));
  if (d.header.ID != id) return Error(ErrPathIDMismatch);
  return std::move(d.content);
}

std::string Store::PathOf(const ObjectID& id) const { return Root + "/" + RelPath(id); }

}  // namespace kv::objectstore
