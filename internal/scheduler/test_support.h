#pragma once

#include <cstdlib>
#include <string>

#include "internal/appdata/paths.h"
#include "internal/config/file.h"
#include "internal/config/settings.h"

// Helpers of the scheduler's tests.
namespace kv::scheduler::testing {

// The paths of data directory `root`, as Resolve gives them for it.
inline appdata::Paths PathsAt(const std::string& root) {
  const char* old = std::getenv(appdata::kDataDirEnv);
  const std::string saved = old != nullptr ? old : "";
  ::setenv(appdata::kDataDirEnv, root.c_str(), 1);
  appdata::Paths paths = appdata::Resolve();
  if (old != nullptr) {
    ::setenv(appdata::kDataDirEnv, saved.c_str(), 1);
  } else {
    ::unsetenv(appdata::kDataDirEnv);
  }
  return paths;
}

// Settings that pass the save validation: destination D:\Backup, source C:\.
inline config::Settings ValidSettings() {
  config::Settings s = config::Defaults();
  s.Connection.Path = "D:\\Backup";
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  return s;
}

}  // namespace kv::scheduler::testing
