#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/objectstore/codec.h"
#include "internal/objectstore/header.h"

namespace kv::objectstore {

// Buffers that the existence checks read and decode into. A caller that checks
// many objects keeps them between checks, so that they are neither allocated nor
// cleared again; they grow when an object needs more room.
class StreamCheckState;
struct CheckBuffers {
  Bytes file;
  Bytes content;
  // With a state (the caller's, used by one thread at a time), a local object
  // file is first checked in one pass of pieces (StreamCheckFile), decoding into
  // `content`; `file` is used only when that pass does not succeed.
  StreamCheckState* stream = nullptr;
  // When not empty, the one pass decodes into this memory of the caller's instead
  // of `content` (never growing it); `content` then serves only the whole-file check.
  std::span<std::uint8_t> content_room;
};

// An encrypted object's file: "KVE2", the 12-byte nonce, then the AES-256-GCM
// sealed plain object (the header, the payload) and the 16-byte tag.
inline constexpr char kEncryptedMagic[4] = {'K', 'V', 'E', '2'};
inline constexpr std::size_t kEncryptedPrefixSize = sizeof(kEncryptedMagic) + kGcmNonceSize;
// What an encrypted object's file holds beyond its plain payload. A file of the
// content's length plus this holds the content raw: compression is kept only when
// it saves more than 32 bytes.
inline constexpr std::size_t kEncryptedOverhead = kEncryptedPrefixSize + kHeaderSize + kGcmTagSize;

// The most bytes the encrypted object of `content_size` bytes of content may take.
std::size_t EncodedRoom(std::size_t content_size);

// The handle through which the engine reads and writes the objects of one
// repository: its root folder (native, joined with "/") and the 32-byte object key.
// A value without mutable state, copied freely and used by any number of threads
// at once. Objects are created exclusively under their final name and never
// overwritten; between processes and PCs the exclusive create is the only
// arbitration, and the store takes no lease of its own.
//
// Every operation but ID fails with ErrKeyRequired when Key is not 32 bytes long.
struct Store {
  std::string Root;
  Bytes Key;
  // Time and waiting for the 20 ms / 5 s retry loops; null means the system clock.
  Clock* clock = nullptr;
  // Source of the encryption nonces; null means the system's secure source.
  RandomSource* random = nullptr;

  // The object ID of `content`: HMAC-SHA-256 under Key over kObjectIDDomain and
  // the content. Precondition: Key is 32 bytes long.
  ObjectID ID(ByteView content) const;

  // The encrypted ("KVE2") object of `content` under `id` and the header of the
  // plain object inside it: "KVE2", a fresh 12-byte nonce, then the AES-256-GCM
  // seal of the plain object with no additional data. A nonce source failure is
  // returned unchanged.
  Result<Encoded> EncodeWithID(ByteView content, const ObjectID& id) const;

  // The same object written into `out`, whose first `length` bytes it fills; `out`
  // is grown only when it is too short for the object, so that a buffer used again
  // is not cleared again. The bytes and header are those EncodeWithID gives.
  Result<Header> EncodeInto(ByteView content, const ObjectID& id, Bytes& out,
                            std::size_t& length) const;

  // The same object written into the caller's memory `out`, which holds at least
  // EncodedRoom(content.size()) bytes (otherwise an error, with nothing written).
  Result<Header> EncodeInto(ByteView content, const ObjectID& id, std::span<std::uint8_t> out,
                            std::size_t& length) const;

  // Opens an encrypted object. Errors in this order: ErrUnencryptedFormat,
  // ErrInvalidEncrypted (shorter than 32 bytes), ErrAuthenticationFailed, the errors
  // of the package-level Decode, and with `verify` ErrKeyedIDMismatch when the
  // content's ID is not the header's.
  Result<Decoded> Decode(ByteView object, bool verify) const;

  // Decode's checks, in its order and with its errors, on the encrypted object in
  // the first `length` bytes of buffers.file, which is opened in place; the content
  // is decoded into buffers.content and not kept. Returns the plain header.
  Result<Header> CheckInPlace(CheckBuffers& buffers, std::size_t length, bool verify) const;

  // True when a valid object with this ID and logical size exists, false with no
  // error when there is no file. A short file fails with "existing object header: "
  // and the end-of-file error, a file that is not "KVE2" with ErrUnencryptedFormat,
  // one that does not decode with "existing encrypted object is corrupt: " and the
  // cause, and a valid object of another ID or size with ErrExistingMismatch.
  // Does not recompute the keyed ID.
  // With `buffers`, the file is read and checked in them (in one pass of pieces
  // first when they carry a stream state).
  Result<bool> ReuseExisting(const ObjectID& id, std::uint64_t logical_size,
                             CheckBuffers* buffers = nullptr) const;

  // The writer's check: as ReuseExisting, but a file still being written is waited
  // for (20 ms steps, 5 s at most, then "concurrent object publication did not
  // complete: " and the last cause) and an abandoned corrupt file is removed, after
  // it was seen corrupt at an unchanged size six times in a row, and false is
  // returned. A file whose writer still holds its lock is never removed; a failed
  // removal gives the cause "corrupt object cannot be replaced: ...".
  Result<bool> ReuseExistingForWrite(const ObjectID& id, std::uint64_t logical_size,
                                     CheckBuffers* buffers = nullptr) const;

  // Creates the object file for `bytes` (as EncodeWithID returned them) under
  // header.ID exclusively, writes and flushes it, and returns the ID. The writer
  // holds an exclusive lock on the file while it writes it; a failed write removes
  // the file. When the file exists already, it is read and checked with the keyed
  // check: the same object returns the ID; otherwise the check is retried every
  // 20 ms for 5 s, then fails with "concurrent object publication did not
  // complete: " and the last cause (ErrExistingIDMismatch for another valid object).
  // Bytes that are not "KVE2" fail with ErrUnencryptedPublication.
  //
  // `written`, when set, is called at most once, as soon as the bytes are no longer
  // read: right after they were written into the new file and before it is
  // flushed, so that a caller can reuse their memory while the flush waits for the
  // disk. It is not called when the bytes are never written (an existing file).
  Result<ObjectID> PublishEncoded(ByteView bytes, const Header& header,
                                  const std::function<void()>& written = {}) const;

  // The content of the object with `id`. A missing file is the not-found error
  // (IsNotFound); then the errors of Decode, and ErrPathIDMismatch when the file
  // holds another object.
  Result<Bytes> Get(const ObjectID& id, bool verify) const;

  // Root + "/" + RelPath(id).
  std::string PathOf(const ObjectID& id) const;
};

}  // namespace kv::objectstore
