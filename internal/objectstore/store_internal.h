#pragma once

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/objectstore/store.h"

namespace kv::objectstore::internal {

// True when `bytes` begin with the encrypted object's "KVE2".
bool HasEncryptedMagic(ByteView bytes);

// ErrKeyRequired unless the store's key is 32 bytes long.
Result<> requireKey(const Store& store);

// The AES-256-GCM key for object encryption; ErrKeySize unless 32 bytes.
Result<ByteView> objectAEAD(ByteView key);

// True when `err` (or a cause) is one of the store's format failures: a file that
// ends inside its header, a header, authentication or payload check that fails, or
// a valid object of another ID or size. I/O failures are never corruption,
// whatever their text says. False for no error.
bool corruptObjectError(const Error* err);

// The checks of Store::Decode without the keyed one, on the encrypted object in
// `object`, which is opened in place (its bytes are overwritten); the content is
// decoded into `content` (internal::CheckDecode). Returns the plain header.
Result<Header> CheckEncrypted(const Store& store, std::span<std::uint8_t> object, Bytes& content,
                              ByteView* content_view = nullptr);

Clock& ClockOf(const Store& store);
RandomSource& RandomOf(const Store& store);

}  // namespace kv::objectstore::internal
