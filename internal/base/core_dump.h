#pragma once

#include "internal/base/error.h"

namespace kv {

// Turns core dumps off for this process, for programs that hold keys: the process
// becomes non-dumpable (PR_SET_DUMPABLE 0, which also keeps other processes of the
// same user from reading its memory) and its core size limit is set to 0. Programs
// it starts later are dumpable again after exec but inherit the limit. Call it
// first thing in main, before any key is loaded.
Result<> DisableCoreDumps();

}  // namespace kv
