#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/wmi/wmi.h"

// BitLocker state of the volumes that hold backup sources, read through the WMI
// class Win32_EncryptableVolume, and the warnings that remind the user to keep the
// recovery key of every protected volume.
namespace kv::bitlocker {

// The BitLocker state of one mounted volume, as kept in a generation's manifest.
struct Volume {
  // The volume root: upper-case drive letter, colon, backslash (C:\).
  std::string MountPoint;
  // "FullyDecrypted", "FullyEncrypted", "EncryptionInProgress",
  // "DecryptionInProgress", "EncryptionPaused" or "DecryptionPaused".
  std::string VolumeStatus;
  // "On", "Off" or "Unknown".
  std::string ProtectionStatus;
  // "Locked" or "Unlocked".
  std::string LockStatus;
  // Percentage of the volume encrypted, as WMI reports it.
  std::int64_t EncryptionPercentage = 0;
  // Empty, or the single entry "Tpm" when the volume has a TPM key protector.
  std::vector<std::string> KeyProtectors;

  // True when protection is "On" (any letter case), or when a percentage above 0
  // is encrypted and the volume is not "FullyDecrypted" (so a conversion under way
  // or paused counts even while protection is off).
  bool Protected() const;
  // True when any key protector, upper-cased, contains "TPM".
  bool UsesTPM() const;
};

// The JSON object of a volume: "mount", "volume_status", "protection_status",
// "lock_status", "encryption_percentage", "key_protectors" in that order, every key
// always written; no key protectors is written as null.
OrderedJson ToJson(const Volume& volume);

// Reads a volume object leniently (key names without regard to case, missing keys
// keep their zero values, null key protectors are none). Fails on a value of the
// wrong kind, naming its key.
Result<Volume> VolumeFromJson(const JsonValue& value);

// The state of every distinct local drive among `paths`, in the order of first
// appearance. Paths are trimmed and cleaned; paths of UNC shares and paths without a
// volume are skipped. A volume whose protection cannot be read at all is left out;
// one whose conversion, lock or key protector query fails keeps the defaults
// ("FullyDecrypted", "Off", "Unlocked", 0, no protectors) for what it lacks. Never
// fails. Each WMI call connects on its own and blocks.
Result<std::vector<Volume>> InspectMounts(const std::vector<std::string>& paths,
                                          platform::Com& com = platform::LocalCom());

// One Japanese warning per protected volume, in the order of `volumes`, each telling
// the user to keep the recovery key for restores onto other hardware.
std::vector<std::string> BackupWarnings(const std::vector<Volume>& volumes);

}  // namespace kv::bitlocker
