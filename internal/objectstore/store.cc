/*
 * Turns content into sealed objects, opens and checks sealed objects, and fetches content by ID.
 * Encoding runs from EncodeWithID through the two EncodeInto overloads, the last of which builds
 * the payload, draws a nonce and seals. Opening has two forms, Decode into fresh memory and
 * CheckEncrypted over the input itself, and both test the key, the magic, the length and the tag
 * before the plain object is parsed. The keyed ID comparison comes last, on request. The helpers
 * in the internal namespace also serve the publication and reuse checks.
 */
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
#include "internal/platform/smb/shared_file.h"

namespace kv::objectstore {
namespace {

// Four bytes: the array is initialised from single characters, so sizeof counts no terminator.
constexpr std::size_t kMagicSize = sizeof(kEncryptedMagic);
constexpr std::size_t kPrefixSize = kEncryptedPrefixSize;

}  // namespace

std::size_t EncodedRoom(std::size_t content_size) {
  // The payload ends up either as a frame or as raw content, so the larger of the two needs must
  // fit.
  return kPrefixSize + kHeaderSize + std::max(internal::FrameSpace(content_size), content_size) +
         kGcmTagSize;
}

namespace internal {

bool HasEncryptedMagic(ByteView bytes) {
  // The length test comes first so that memcmp cannot read past a short input; three bytes "KVE"
  // simply give false.
  return bytes.size() >= kMagicSize && std::memcmp(bytes.data(), kEncryptedMagic, kMagicSize) == 0;
}

Result<> requireKey(const Store& store) {
  if (store.Key.size() != 32) return Error(ErrKeyRequired);
  return {};
}

Result<ByteView> objectAEAD(ByteView key) {
  // The result is a view of the caller's key bytes, so the store must outlive its use.
  if (key.size() != 32) return Error(ErrKeySize);
  return key;
}

bool corruptObjectError(const Error* err) {
  if (!err) return false;
  // A file shorter than its header reads as an end of file; every other read
  // failure carries a system code and no sentinel.
  static const Sentinel* const kKinds[] = {&ErrEOF,
                                           &ErrUnexpectedEOF,
                                           &ErrInvalidHeader,
                                           &ErrNonzeroReserved,
                                           &ErrHeaderCRC,
                                           &ErrUnsupportedCompression,
                                           &ErrStoredSize,
                                           &ErrPayloadCRC,
                                           &ErrLogicalSize,
                                           &ErrLogicalXXHash,
                                           &ErrBadFrame,
                                           &ErrUnencryptedFormat,
                                           &ErrInvalidEncrypted,
                                           &ErrAuthenticationFailed,
                                           &ErrKeyedIDMismatch,
                                           &ErrExistingMismatch,
                                           &ErrPathIDMismatch};
  // ReuseExistingForWrite may delete a file whose error matches here, so a kind added to the list
  // becomes a licence to remove. Is also looks through wrapped context.
  for (const Sentinel* kind : kKinds) {
    if (err->Is(*kind)) return true;
  }
  return false;
}

// The input is consumed: after a call its sealed bytes are overwritten, so checking the same
// object again needs the file read again.
Result<Header> CheckEncrypted(const Store& store, std::span<std::uint8_t> object, Bytes& content,
                              ByteView* content_view) {
  KV_TRY(requireKey(store));
  if (!HasEncryptedMagic(object)) return Error(ErrUnencryptedFormat);
  KV_ASSIGN_OR_RETURN(ByteView key, objectAEAD(store.Key));
  // 16 bytes of prefix and 16 of tag make 32, the least that can be split below; without this the
  // subspans could run past the end.
  if (object.size() < kPrefixSize + kGcmTagSize) return Error(ErrInvalidEncrypted);
  // The nonce lies in front of the sealed range, so opening in place does not overwrite it. The
  // result is the plain length, used to bound the view below.
  auto plain = AesGcmOpenInPlace(key, ByteView(object.data() + kMagicSize, kGcmNonceSize),
                                 object.subspan(kPrefixSize), {});
  if (!plain) return Error(ErrAuthenticationFailed);
  return CheckDecode(ByteView(object.data() + kPrefixSize, *plain), content, content_view);
}

Clock& ClockOf(const Store& store) { return store.clock ? *store.clock : SystemClock(); }
RandomSource& RandomOf(const Store& store) { return store.random ? *store.random : SecureRandom(); }

}  // namespace internal

// Key length is not tested here. The domain goes in before the content, and that order is part of
// the ID.
ObjectID Store::ID(ByteView content) const {
  return HmacSha256Builder(Key).Add(kObjectIDDomain).Add(content).Finish();
}

Result<Encoded> Store::EncodeWithID(ByteView content, const ObjectID& id) const {
  Encoded e;
  std::size_t length = 0;
  KV_ASSIGN_OR_RETURN(e.header, EncodeInto(content, id, e.bytes, length));
  // EncodeInto leaves the vector at its full room, so the unused tail is cut off here.
  e.bytes.resize(length);
  return e;
}

Result<Header> Store::EncodeInto(ByteView content, const ObjectID& id, Bytes& out,
                                 std::size_t& length) const {
  KV_TRY(internal::requireKey(*this));
  const std::size_t room = EncodedRoom(content.size());
  // Grows but does not shrink, so callers must take the object's end from `length`, not from
  // out.size().
  if (out.size() < room) out.resize(room);
  return EncodeInto(content, id, std::span<std::uint8_t>(out), length);
}

Result<Header> Store::EncodeInto(ByteView content, const ObjectID& id, std::span<std::uint8_t> out,
                                 std::size_t& length) const {
  KV_TRY(internal::requireKey(*this));
  // "KVE2" | nonce | sealed header | sealed payload | tag. A frame is written where
  // its ciphertext goes and sealed in place; raw content is sealed straight from
  // the caller's buffer. Either way the payload is never copied.
  constexpr std::size_t kPayloadAt = kPrefixSize + kHeaderSize;
  // EncodedRoom counts at least this much for the payload, so once the size test has passed, the
  // frame area lies inside `out`.
  const std::size_t space = internal::FrameSpace(content.size());
  if (out.size() < EncodedRoom(content.size())) {
    return Error("object encoding: the output has no room for the object");
  }
  std::uint8_t header[kHeaderSize];
  KV_ASSIGN_OR_RETURN(
      auto parts, internal::BuildPayload(content, id, {out.data() + kPayloadAt, space}, header));
  // Five bytes stored raw give 112 + 5 + 16 = 133.
  length = kPayloadAt + parts.header.StoredSize + kGcmTagSize;
  KV_ASSIGN_OR_RETURN(ByteView key, internal::objectAEAD(Key));
  std::memcpy(out.data(), kEncryptedMagic, kMagicSize);
  std::span<std::uint8_t> nonce(out.data() + kMagicSize, kGcmNonceSize);
  // GCM loses its protection when a nonce repeats under one key, so each encoding draws its own.
  KV_TRY(internal::RandomOf(*this).Fill(nonce));
  // The header takes the first 96 sealed bytes, which puts the payload's ciphertext exactly at
  // kPayloadAt, where a frame already lies.
  const ByteView plain[] = {ByteView(header, kHeaderSize), parts.payload};
  KV_TRY(
      AesGcmSealPartsTo(key, nonce, plain, {}, {out.data() + kPrefixSize, length - kPrefixSize}));
  return parts.header;
}

Result<Decoded> Store::Decode(ByteView object, bool verify) const {
  KV_TRY(internal::requireKey(*this));
  if (!internal::HasEncryptedMagic(object)) return Error(ErrUnencryptedFormat);
  KV_ASSIGN_OR_RETURN(ByteView key, internal::objectAEAD(Key));
  if (object.size() < kPrefixSize + kGcmTagSize) return Error(ErrInvalidEncrypted);
  auto plain =
      AesGcmOpen(key, object.subspan(kMagicSize, kGcmNonceSize), object.subspan(kPrefixSize), {});
  if (!plain) return Error(ErrAuthenticationFailed);
  KV_ASSIGN_OR_RETURN(Decoded d, objectstore::Decode(*plain));
  // The tag proves the object was sealed with this key, not that its header names the right ID;
  // only recomputing shows that.
  if (verify && ID(d.content) != d.header.ID) return Error(ErrKeyedIDMismatch);
  return d;
}

// `length` must not exceed buffers.file.size(). The content view is hashed at once, before the
// buffers are used again.
Result<Header> Store::CheckInPlace(CheckBuffers& buffers, std::size_t length, bool verify) const {
  ByteView content;
  KV_ASSIGN_OR_RETURN(Header h,
                      internal::CheckEncrypted(*this, std::span(buffers.file).first(length),
                                               buffers.content, &content));
  if (verify && ID(content) != h.ID) return Error(ErrKeyedIDMismatch);
  return h;
}

Result<Bytes> Store::Get(const ObjectID& id, bool verify) const {
  KV_TRY(internal::requireKey(*this));
  const std::string path = PathOf(id);
  KV_ASSIGN_OR_RETURN(Bytes file, platform::OnServerShare(path) ? platform::ReadServerFile(path)
                                                                : ReadWholeFile(path));
  KV_ASSIGN_OR_RETURN(Decoded d, Decode(file, verify));
  // A valid object copied to another object's path passes even the keyed check, since its header
  // and content agree; this comparison catches it.
  if (d.header.ID != id) return Error(ErrPathIDMismatch);
  // A member is not moved implicitly on return, so without std::move the content would be copied.
  return std::move(d.content);
}

std::string Store::PathOf(const ObjectID& id) const { return Root + "/" + RelPath(id); }

}  // namespace kv::objectstore
