#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

// GetLogicalDrives and GetDriveTypeW: which drive letters exist and what kind of
// drive each one is.
namespace kv::platform {

// Results of GetDriveTypeW.
inline constexpr std::uint32_t DRIVE_UNKNOWN = 0;
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t DRIVE_REMOVABLE = 2;
inline constexpr std::uint32_t DRIVE_FIXED = 3;
inline constexpr std::uint32_t DRIVE_REMOTE = 4;
inline constexpr std::uint32_t DRIVE_CDROM = 5;
inline constexpr std::uint32_t DRIVE_RAMDISK = 6;

// The drive-letter queries of the system. Implementations are thread-safe.
class LogicalDrives {
 public:
  virtual ~LogicalDrives() = default;

  // GetLogicalDrives: bit 0 is A:, bit 25 is Z:.
  virtual Result<std::uint32_t> GetLogicalDrives() = 0;

  // GetDriveTypeW of `root` ("C:\"): one of the DRIVE_ values; DRIVE_NO_ROOT_DIR
  // for a root that names no mounted volume.
  virtual std::uint32_t GetDriveType(const std::string& root) = 0;
};

// The Linux stand-in over `machine` (kept by reference; it must outlive the result).
// The letters are those of the description. A letter's type comes from the file
// system that holds its native root folder (statfs): SMB, CIFS and NFS mounts are
// remote, ISO 9660 and UDF are optical, tmpfs and ramfs are RAM disks, a root that
// does not exist has no root folder, and everything else is fixed.
std::unique_ptr<LogicalDrives> NewMachineLogicalDrives(const MachineDescription& machine);

// The process-wide stand-in over CurrentMachine(); a bad description file fails
// GetLogicalDrives with its error and gives DRIVE_UNKNOWN.
LogicalDrives& LocalLogicalDrives();

}  // namespace kv::platform
