#pragma once

#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::repository {

// Writes a file that must never be overwritten: creates the parent folder and its
// missing ancestors (0700), creates the file exclusively with `permission` (an
// existing file fails with the file-exists error, IsExist), writes all of `data`,
// flushes it to stable storage and closes it. The result is the write or flush
// error if there was one, else the close error. A file that was created but not
// completely written stays in place.
Result<> writeNewFile(const std::string& path, ByteView data, int permission);

// Flushes the existing file at `path` to stable storage (it is not created). The
// result is the flush error if there was one, else the close error.
Result<> syncFile(const std::string& path);

}  // namespace kv::repository
