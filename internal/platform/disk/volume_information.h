#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

// GetVolumeInformationW: the label and file-system name of a mounted volume.
namespace kv::platform {

// The two names GetVolumeInformationW fills; the serial number, the maximum
// component length and the flags are not asked for.
struct VolumeInformation {
  std::string volume_name;       // the label, or empty
  std::string file_system_name;  // "NTFS", "FAT32", ... as the volume reports it
};

// The volume query of the system. Implementations are thread-safe.
class VolumeInformationQuery {
 public:
  virtual ~VolumeInformationQuery() = default;

  // GetVolumeInformationW on `root` ("C:\") with a volume-name buffer of
  // `volume_name_units` and a file-system-name buffer of `file_system_units` UTF-16
  // units (terminating zero included). A root that names no mounted volume fails
  // with ERROR_PATH_NOT_FOUND, a volume without a recognised file system with
  // ERROR_UNRECOGNIZED_VOLUME, a name that does not fit its buffer with
  // ERROR_INSUFFICIENT_BUFFER.
  virtual Result<VolumeInformation> GetVolumeInformation(const std::string& root,
                                                         std::size_t volume_name_units,
                                                         std::size_t file_system_units) = 0;
};

// The Linux stand-in over `machine` (kept by reference; it must outlive the result):
// the label and file system that the description gives the drive letter of `root`.
// A letter without a file system in the description reads as an unrecognised
// volume.
std::unique_ptr<VolumeInformationQuery> NewMachineVolumeInformation(
    const MachineDescription& machine);

// The process-wide stand-in over CurrentMachine(); a bad description file fails
// every call with its error.
VolumeInformationQuery& LocalVolumeInformation();

}  // namespace kv::platform
