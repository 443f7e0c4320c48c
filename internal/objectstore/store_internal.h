#pragma once

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/objectstore/store.h"

namespace kv::objectstore::internal {

// ErrKeyRequired unless the store's key is 32 bytes long.
Result<> requireKey(const Store& store);

// The AES-256-GCM key for object encryption; ErrKeySize unless 32 bytes.
Result<ByteView> objectAEAD(ByteView key);

// True when `err` (or a cause) is one of the store's format failures: a file that
// ends inside its header, a header, authentication or payload check that fails, or
// a valid object of another ID or size. I/O failures are never corruption,
// whatever their text says. False for no error.
bool corruptObjectError(const Error* err);

Clock& ClockOf(const Store& store);
RandomSource& RandomOf(const Store& store);

}  // namespace kv::objectstore::internal
