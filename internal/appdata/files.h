#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/fs/file_system.h"

namespace kv::appdata {

// The name prefix of AtomicWrite's and AtomicCreate's temporary files, which live
// beside their target.
inline constexpr char kTempPrefix[] = ".kelvora-write-";

// Replaces the file at native `path` so that readers see either the old or the new
// content: the bytes go to a new temporary file in the same folder, which gets
// `permission`, is flushed, closed and renamed over the target; then the folder is
// flushed so the new name survives a crash. Creates missing parent folders (0700).
// On any failure up to the rename the target is unchanged, no temporary file
// remains and the first failure is returned. A failure to flush the folder after
// the rename is returned too; the new content is then already in place.
Result<> AtomicWrite(const std::string& path, ByteView bytes, int permission);
Result<> AtomicWrite(const std::string& path, ByteView bytes, int permission,
                     platform::FileSystem& fs);

// Publishes a complete file at native `path` only when none exists there: like
// AtomicWrite, but the temporary file is moved to `path` without replacing. An
// existing file fails with the file-exists error (IsExist) and is left as it was;
// no temporary file remains after any failure. Of concurrent callers exactly one
// succeeds, and readers never see a partly written file.
Result<> AtomicCreate(const std::string& path, ByteView bytes, int permission);
Result<> AtomicCreate(const std::string& path, ByteView bytes, int permission,
                      platform::FileSystem& fs);

// Creates the file at native `path`, which must not exist yet, writes and flushes
// `bytes` and flushes its folder. Creates missing parent folders (0700). An existing
// file fails with the file-exists error (IsExist) and is left untouched; after a
// failed write, flush or close the partly written new file stays.
Result<> WriteExclusive(const std::string& path, ByteView bytes, int permission);
Result<> WriteExclusive(const std::string& path, ByteView bytes, int permission,
                        platform::FileSystem& fs);

// Reads the whole file and drops trailing line feeds, carriage returns and blanks.
// A missing file gives the not-found error (IsNotFound); nothing left gives
// "empty file".
Result<std::string> ReadTrimmed(const std::string& path);
Result<std::string> ReadTrimmed(const std::string& path, platform::FileSystem& fs);

}  // namespace kv::appdata
