/*
 * Makes the process non-dumpable, then lowers its core size limit, returning the errno-based error
 * of the first call that fails.
 */
#include "internal/base/core_dump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace kv {

Result<> DisableCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::FromErrno(errno, "turn core dumps off");
  }
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return Error::FromErrno(errno, "read core limit");
  // Lowers the soft limit; the hard limit read above is written back unchanged.
  core.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &core) != 0) return Error::FromErrno(errno, "set core limit");
  return {};
}

}  // namespace kv
