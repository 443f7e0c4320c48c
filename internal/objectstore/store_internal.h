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

// True when `err` says an existing object file is corrupt or of the wrong kind, as
// opposed to an I/O failure: its text holds one of the corruption phrases. False
// for no error.
bool corruptObjectError(const Error* err);

Clock& ClockOf(const Store& store);
RandomSource& RandomOf(const Store& store);

}  // namespace kv::objectstore::internal
