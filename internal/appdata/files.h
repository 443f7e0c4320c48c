#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::appdata {

// Replaces the file at native `path` so that readers see either the old or the new
// content. Creates missing parent folders (0700). On failure the target is unchanged
// and no temporary file remains; the first failure is returned.
Result<> AtomicWrite(const std::string& path, ByteView bytes, int permission);

// Creates the file at native `path`, which must not exist yet, writes and flushes
// `bytes` and flushes its folder. Creates missing parent folders (0700). An existing
// file fails with the file-exists error (IsExist) and is left untouched; after a
// failed write, flush or close the partly written new file stays.
Result<> WriteExclusive(const std::string& path, ByteView bytes, int permission);

// Reads the whole file and drops trailing line feeds, carriage returns and blanks.
// A missing file gives the not-found error (IsNotFound); nothing left gives
// "empty file".
Result<std::string> ReadTrimmed(const std::string& path);

}  // namespace kv::appdata
