#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kv::platform::named_pipe_internal {

// The socket name of pipe `name` ("\\.\pipe\NAME", the prefix in any case):
// NAME, which must be a single non-empty path component; else ERROR_INVALID_NAME.
Result<std::string> PipeSocketName(std::string_view name);

// The socket mode that the SDDL `sddl` gives: 0666 when an allow entry grants
// Everyone (WD) all or read and write access, else 0600. Only a DACL ("D:" with
// optional P, AI, AR flags and entries of six fields, allow or deny) is taken;
// anything else fails with ERROR_INVALID_PARAMETER.
Result<mode_t> SocketModeFromSddl(std::string_view sddl);

}  // namespace kv::platform::named_pipe_internal
