#pragma once

#include <cstdio>
#include <string>

#include "cmd/anvil/options.h"
#include "internal/appdata/paths.h"
#include "internal/base/error.h"

namespace kv::anvil {

// One backup run after the flags and the settings fall-back: checks the source and
// destination, settles the machine ID, enables the backup privilege, opens (or
// creates) the repository in append-only mode at the native folder of the
// destination (a Windows path, mapped once through the platform layer), loads this PC's key registration
// for it from `paths.Root`, makes a shadow copy of the source's volume and writes
// one base generation through it. Progress lines go to `out`, followed by a line
// end once the engine returns, whether it succeeded or not. Returns the new
// generation's ID.
//
// From the moment the keys are loaded they are zeroed on every return, and from
// the moment the shadow copy exists it is deleted on every return, before the keys
// are zeroed.
//
// Errors: ErrSourceAndDestinationRequired; identity's error; "enable backup
// privilege: cause"; "open repository: cause" (also for a destination without a
// native folder); "encrypted backup keys are not
// registered for this PC: cause"; "create VSS snapshot: cause"; the engine's
// error unchanged.
Result<std::string> Run(const Options& options, const appdata::Paths& paths, std::FILE* out);

}  // namespace kv::anvil
