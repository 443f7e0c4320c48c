/*
 * Gives the configured default commands when no commands folder exists and otherwise returns an
 * error, so a folder that is present is not passed over silently.
 */
#include "internal/scheduler/commands.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/appdata/paths.h"

namespace kv::scheduler {

Result<std::array<config::Command, 2>> LoadOnlyAbsentCommands(const std::string& root) {
  const std::string dir = appdata::JoinPath(root, "commands");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return config::Defaults().Commands;
    return Error::FromErrno(errno, "stat " + dir);
  }
  return Error(ErrCommandsStoreUnavailable);
}

}  // namespace kv::scheduler
