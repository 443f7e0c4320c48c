#pragma once

#include <array>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/config/settings.h"

// What the scheduler needs of the protected result-commands store (the folder
// "commands" under the data directory that only SYSTEM and Administrators may
// change). The store itself lives in its own files of this package; the scheduler
// reaches it through this operation so that it can be built and tested alone.
namespace kv::scheduler {

// Loads the two result commands of the store in data directory `root` (a native
// path): the default commands when the folder or its file does not exist; an
// error when the folder's security or the file is refused, which stops start-up.
using LoadCommandsFunc =
    std::function<Result<std::array<config::Command, 2>>(const std::string& root)>;

// Refused by LoadOnlyAbsentCommands when the commands folder exists.
inline constexpr Sentinel ErrCommandsStoreUnavailable{"protected commands store is not available"};

// The stand-in used while no store is given: the default commands when
// "<root>/commands" does not exist; ErrCommandsStoreUnavailable when it does (the
// folder is never ignored); the error of examining it otherwise.
Result<std::array<config::Command, 2>> LoadOnlyAbsentCommands(const std::string& root);

}  // namespace kv::scheduler
