#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kv::platform {

// The file operations of a restore that FileSystem does not offer: the private
// stage folder (GetTempPathW, a new folder, and its protected access list), the
// kind of a path without following links, file times and the removal of a whole
// folder tree. Every path here is native; errors carry Windows codes (win32
// category), so IsNotFound and IsExist see through them.

// The process's temporary folder (GetTempPathW): $TMPDIR when it is set to an
// absolute path, else /tmp. Never fails.
std::string TempFolder();

// Creates a new, empty folder in TempFolder() whose name is `prefix` followed by
// a random part, accessible to the process's own user only (mode 0700), and
// returns its native path.
Result<std::string> CreateTempFolder(std::string_view prefix);

// The memory-backed temporary folder: /dev/shm when $TMPDIR does not name another
// temporary folder and /dev/shm is a memory file system with at least
// kMemoryTempMinFree bytes free; else empty. Files there cost memory, not disk.
inline constexpr std::uint64_t kMemoryTempMinFree = std::uint64_t{512} << 20;
std::string MemoryTempFolder();

// The bytes free for the process in the file system of `folder`; 0 when unknown.
std::uint64_t FreeBytes(const std::string& folder);

// The memory the system could give without swapping (MemAvailable); 0 when unknown.
std::uint64_t AvailableMemory();

// CreateTempFolder in `base` instead of TempFolder().
Result<std::string> CreateTempFolderIn(const std::string& base, std::string_view prefix);

// Gives `folder` the protected access list of a stage folder: full control for
// SYSTEM, Administrators and the user of the process's token, inherited by what
// it holds, nothing inherited from its parent. On Linux: the folder must be owned
// by the process's effective user (else ERROR_ACCESS_DENIED) and gets mode 0700.
Result<> ProtectStageFolder(const std::string& folder);

// What a path names, examined without following a final link (FindFirstFileW /
// GetFileAttributesExW on the link itself).
enum class PathKind { kFile, kFolder, kLink, kOther };

// The kind of `path`. A missing path fails with the not-found error.
Result<PathKind> LinkKind(const std::string& path);

// The kind of `path`, following links (GetFileAttributesExW). A missing path fails
// with the not-found error.
Result<PathKind> FollowKind(const std::string& path);

// Sets the access and modification times of file `path` to `t` (SetFileTime).
Result<> SetFileTimes(const std::string& path, Time t);

// Removes `path` and, when it is a folder, everything below it, without following
// links. A missing path is success.
Result<> RemoveTree(const std::string& path);

}  // namespace kv::platform
