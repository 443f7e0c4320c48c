#pragma once

#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv {

// Creates the native folder `dir` and every missing parent, each new folder with
// exactly `mode` (the process umask is not applied). Existing folders keep their
// mode. A path component that exists but is not a folder fails with ENOTDIR.
Result<> MakeDirsWithMode(const std::string& dir, int mode);

// Reads the whole native file at `path`. A missing file gives the not-found error
// (IsNotFound). The caller wipes the result when it holds a secret.
Result<Bytes> ReadWholeFile(const std::string& path);

}  // namespace kv
