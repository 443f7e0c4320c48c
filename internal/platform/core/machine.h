#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kv::platform {

// One physical drive, \\.\PhysicalDrive<index> by its place in
// MachineDescription::drives: a block device or a disk-image file.
struct PhysicalDrive {
  std::string path;    // native path of the device or image file
  std::string vendor;  // identity strings; empty when unknown
  std::string product;
  std::string serial;
  std::string bus;  // "sata", "nvme", "usb", "virtio", ... or empty
};

// One drive letter: the native folder its files live in, and the volume behind it,
// either a partition of a physical drive or a device or image of its own.
struct DriveLetter {
  char letter = 0;                         // 'A' to 'Z'
  std::string root;                        // native folder that holds "X:\"
  std::optional<std::uint32_t> disk;       // index into drives
  std::optional<std::uint32_t> partition;  // 1-based partition number on `disk`
  std::string device;                      // native device or image of the volume itself, or empty
  std::string label;                       // volume label, or empty
  std::string file_system;                 // "NTFS", "FAT32", ... or empty
};

// Firmware facts (GetFirmwareType, the Secure Boot state).
struct Firmware {
  std::string type = "unknown";  // "uefi", "bios" or "unknown"
  bool secure_boot = false;
};

// TPM facts (Tbsi_GetDeviceInfo).
struct Tpm {
  bool present = false;
  std::string version;  // "1.2", "2.0" or empty
};

// The Windows view of this host. Loaded once per process by CurrentMachine().
struct MachineDescription {
  std::string computer_name;
  std::vector<PhysicalDrive> drives;
  std::vector<DriveLetter> letters;  // in letter order, each letter once
  Firmware firmware;
  Tpm tpm;
  std::string machine_key_file = "/etc/kelvora/machine.key";
  // The installation settings file (escrow key and repository-key wrap material).
  std::string installation_file = "/etc/kelvora/installation.json";
  std::string pipe_folder = "/run/kelvora";
  // The root-only folder in which the WMI provider keeps its shadow copies.
  std::string shadow_folder = "/var/lib/kelvora-shadow";

  // The entry of drive letter `letter` (either case), or null.
  const DriveLetter* FindLetter(char letter) const;
};

// The environment variable that names the description file.
inline constexpr char kMachineEnv[] = "KELVORA_MACHINE";
// The description file used when the variable is unset or empty.
inline constexpr char kDefaultMachineFile[] = "/etc/kelvora/machine.json";

// Parses and validates a description file's text. Unknown keys are ignored and key
// names are matched without regard to case; what the text does not give keeps its
// value in `base`. Errors name the field and the fault, e.g.
// "letters[1].letter: duplicate drive letter \"C\"".
Result<MachineDescription> ParseMachineDescription(std::string_view text,
                                                   const MachineDescription& base = {});

// Reads and parses the file at native `path` over HostFacts(), so that a file
// overrides the computer name, firmware and TPM facts only where it gives them.
// Errors are wrapped as "machine description PATH: ...".
Result<MachineDescription> LoadMachineDescription(const std::string& path);

// The facts this host shows of itself, without drives or letters: the host name as
// computer name, firmware from /sys/firmware/efi, the TPM from /sys/class/tpm.
MachineDescription HostFacts();

// The description of this host as the host itself shows it: HostFacts(), C: as "/"
// backed by the device that /proc/self/mountinfo names for it, and the disks of
// /sys/block in name order as the physical drives.
MachineDescription DeriveMachineDescription();

// The process's description: the file named by KELVORA_MACHINE, else
// /etc/kelvora/machine.json when it exists, else DeriveMachineDescription(). Loaded
// on first use and kept (a bad file's error too). Thread-safe.
Result<const MachineDescription*> CurrentMachine();

}  // namespace kv::platform
