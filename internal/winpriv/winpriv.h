#pragma once

#include "internal/base/error.h"
#include "internal/platform/fs/file_system.h"

namespace kv::winpriv {

// The process token does not hold the backup privilege.
inline constexpr Sentinel ErrBackupPrivilegeNotAssigned{
    "SeBackupPrivilege is not assigned to this process token"};

// Enables the backup privilege in the process token, for every thread, for the rest
// of the process (it is never disabled again). A token without the privilege fails
// with ErrBackupPrivilegeNotAssigned; a failure to reach the token is returned
// unchanged. Calling it again is harmless.
Result<> EnableBackupPrivilege();
Result<> EnableBackupPrivilege(platform::FileSystem& fs);

}  // namespace kv::winpriv
