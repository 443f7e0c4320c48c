#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/fs/file_system.h"

// The access mode of a repository attached to the browse-and-restore host, and the
// host's connection record.
namespace kv::exploreraccess {

// An unsigned 8-bit access mode; travels as the number "mode".
using Mode = std::uint8_t;
// The service cannot write into the repository folder (or the session may not).
inline constexpr Mode ModeUser = 0;
// The service can write into the repository folder and the session may use that.
inline constexpr Mode ModeAdmin = 1;

// The host's connection record. An empty Path means that nothing is attached.
struct Connection {
  std::string Path;
  std::string ID;
  std::string Password;
  exploreraccess::Mode Mode = ModeUser;
  // This PC's machine ID.
  std::string MachineID;

  // True in ModeAdmin, or for this PC's own machine.
  bool CanAccessMachine(const std::string& machine_id) const {
    return Mode == ModeAdmin || machine_id == MachineID;
  }
  bool CanGarbageCollect() const { return Mode == ModeAdmin; }
};

// Probes whether the service can write into `root`: creates ".tmp" in it (with any
// missing parents, 0700), creates "access-" and a new random UUID in it exclusively
// (0600), closes and removes that file. ModeAdmin when all four steps succeed, else
// ModeUser (a probe file whose removal fails stays). The ".tmp" folder stays.
Mode DetectMode(const std::string& root, platform::FileSystem& fs = platform::LocalFileSystem());

}  // namespace kv::exploreraccess
