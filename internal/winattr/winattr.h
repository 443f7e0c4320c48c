#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/fs/file_system.h"

namespace kv::winattr {

// The attribute bits that Set keeps: READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY,
// OFFLINE and NOT_CONTENT_INDEXED.
inline constexpr std::uint32_t kKeptAttributes = 0x3127;

// The attributes that Set applies for `attributes`: masked with kKeptAttributes
// when any kept bit is set (NORMAL, DIRECTORY, COMPRESSED, SPARSE, ENCRYPTED and the
// rest dropped), else NORMAL when that bit was set, else 0.
std::uint32_t SanitizeForSet(std::uint32_t attributes);

// Sets the Windows attributes of the file at `path` to SanitizeForSet(attributes),
// NORMAL when that is 0. `path` is a Windows path, turned into a native one through
// `machine`'s drive table and the connected shares, or a native absolute path
// ("/..."), used as it is. A path with a NUL character fails with the conversion
// error, unwrapped; a failure of the system call is wrapped as
// "SetFileAttributes: <cause>".
Result<> Set(const std::string& path, std::uint32_t attributes);
Result<> Set(const std::string& path, std::uint32_t attributes, platform::FileSystem& fs,
             const platform::MachineDescription& machine);

}  // namespace kv::winattr
