#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/fs/file_system.h"

namespace kv::appdata {

// The environment variable that names the data directory.
inline constexpr char kDataDirEnv[] = "KELVORA_DATA_DIR";
// The data directory when neither KELVORA_DATA_DIR nor ProgramData is set.
inline constexpr char kDefaultDataDir[] = "/var/lib/kelvora";

// The full native paths of the data directory and of the entries it holds. Every
// field but Root is Root joined by "/" with one name, cleaned ("a//b/../c" -> "a/c").
struct Paths {
  std::string Root;
  std::string Logs;            // logs
  std::string Settings;        // settings.json
  std::string Secret;          // secret_default.blob
  std::string MasterKey;       // master.key
  std::string MachineID;       // machine_id
  std::string RestorePending;  // restore_pending
  std::string SchedulerAddr;   // scheduler.addr
  std::string LastBackupAt;    // last_backup_at

  // Creates the logs folder and every missing parent, the data directory too, with
  // mode 0700. Existing folders are kept; the failure is returned. Then checks the
  // data directory with CheckPrivate.
  Result<> Ensure() const;
  Result<> Ensure(platform::FileSystem& fs) const;

  // The data directory holds the keys and secrets: it must be a folder owned by
  // this process's user or by root that no other user may write to. Fails with
  // ErrDataDirNotPrivate (naming the folder and why) otherwise, or with the error
  // of examining it; a data directory that does not exist passes.
  Result<> CheckPrivate() const;
};

inline constexpr Sentinel ErrDataDirNotPrivate{"data directory is not private"};

// The paths of the data directory, first match wins: KELVORA_DATA_DIR when set and
// not empty, used exactly as given; else ProgramData, when not empty, joined with
// "Kelvora"; else /var/lib/kelvora. Reads only the environment; touches no file and
// cannot fail.
Paths Resolve();

// `dir` joined with `name` by "/" and cleaned: repeated slashes, "." and resolvable
// ".." components go; an empty result is ".".
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace kv::appdata
