#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace kv::hostenv {

// One physical disk of the PC, as a generation's manifest records it.
struct DiskInfo {
  std::string DeviceID;         // "device_id": the disk number in decimal
  std::string FriendlyName;     // "friendly_name": vendor and product, or "Disk N"
  std::string BusType;          // "bus_type": the bus name; empty for an unknown bus
  std::string MediaType;        // "media_type": never filled
  std::uint64_t SizeBytes = 0;  // "size_bytes"

  bool operator==(const DiskInfo&) const = default;
};

// The facts about the PC that a generation keeps for disaster recovery.
struct Environment {
  std::string Hostname;            // "hostname"
  std::string Manufacturer;        // "manufacturer"
  std::string Model;               // "model"
  std::string OSCaption;           // "os_caption": product name and display version
  std::string OSVersion;           // "os_version": "major.minor"
  std::string OSBuild;             // "os_build"
  std::string FirmwareType;        // "firmware_type": "BIOS", "UEFI" or "Unknown"
  std::string SecureBoot;          // "secure_boot": "On", "Off" or "Unknown"
  std::optional<bool> TPMPresent;  // "tpm_present": unset when not determined
  std::optional<bool> TPMReady;    // "tpm_ready"
  std::optional<bool> TPMEnabled;  // "tpm_enabled"
  std::vector<DiskInfo> Disks;     // "disks"

  bool operator==(const Environment&) const = default;
};

// The JSON object of a disk: "device_id", "friendly_name", "bus_type",
// "media_type", "size_bytes" in that order, each left out when empty or 0.
OrderedJson ToJson(const DiskInfo& disk);

// The JSON object of an environment, keys in the record's order ("hostname",
// "manufacturer", "model", "os_caption", "os_version", "os_build",
// "firmware_type", "secure_boot", "tpm_present", "tpm_ready", "tpm_enabled",
// "disks"). Every key is left out when its value is empty: an empty text, an unset
// truth value (a false one is written) or an empty disk list. Write the result with
// JsonIndent or JsonCompact.
OrderedJson ToJson(const Environment& env);

// Decodes an environment leniently over `env`: keys match without regard to case,
// the last of duplicates wins, unknown keys are ignored, absent keys and nulls keep
// the current value ("disks": null empties the list). A value of the wrong kind,
// or a number that does not fit, fails with "KEY: cause" ("disks[1]: size_bytes:
// ..." inside the list).
Result<> FromJson(const JsonValue& json, Environment& env);

}  // namespace kv::hostenv
