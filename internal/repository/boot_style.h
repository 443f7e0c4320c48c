#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/hostenv/environment.h"
#include "internal/platform/disk/device_io.h"
#include "internal/repository/disk_layout_record.h"

namespace kv::repository {

// The warnings of the boot-style step.
inline constexpr char kBiosUnconfirmedWarning[] = "BIOS firmware could not be confirmed";
inline constexpr char kMbrCaptureWarningPrefix[] = "MBR capture failed: ";

// Records in `block` how its target disk boots when that disk uses MBR: walks the
// disk records of `layout` in order and stops at the first numbered as
// block.TargetDisk whose partition style is "mbr" (any letter case). That disk
// makes the block "unsupported-mbr" with firmware "bios" and partition style
// "mbr"; when `environment` is absent or its firmware type is not "BIOS" (any
// letter case) the warning kBiosUnconfirmedWarning is appended and nothing more
// happens; otherwise the disk's boot records are captured through `io`: on
// success the block becomes "exact-mbr" with the records, on failure
// kMbrCaptureWarningPrefix and the error are appended. A GPT target disk, or none
// in the layout, changes nothing.
void applyMBRBootStyle(DisasterRecoveryMetadata& block, const DiskLayoutMetadata& layout,
                       const std::optional<hostenv::Environment>& environment,
                       std::vector<std::string>& warnings, platform::DeviceIo& io);

}  // namespace kv::repository
