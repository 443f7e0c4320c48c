#include "internal/winpriv/winpriv.h"

#include "internal/platform/core/win32.h"

namespace kv::winpriv {

Result<> EnableBackupPrivilege() { return EnableBackupPrivilege(platform::LocalFileSystem()); }

Result<> EnableBackupPrivilege(platform::FileSystem& fs) {
  KV_ASSIGN_OR_RETURN(std::uint32_t last_error, fs.EnableBackupPrivilege());
  // The adjustment itself succeeds for a token without the privilege; only the
  // thread's last error tells.
  if (last_error == platform::ERROR_NOT_ALL_ASSIGNED) return ErrBackupPrivilegeNotAssigned;
  return {};
}

}  // namespace kv::winpriv
