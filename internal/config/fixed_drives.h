#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/disk/logical_drives.h"

namespace kv::config {

// How long the drive listing waits, in all, for the drive-type answers.
inline constexpr std::chrono::milliseconds kDriveTypeWait{400};

// The roots ("C:\") of the local drives that can hold backup sources: removable,
// fixed and RAM-disk drives, in ascending text order. Network and optical drives
// and roots without a volume are left out. Each letter's type is asked on a task of
// its own; a letter that does not answer within `wait` of the start is missing from
// the list (its task is left to finish on its own). A failed or empty drive mask
// gives an empty list. Never fails.
std::vector<std::string> ListFixedDriveRoots(platform::LogicalDrives& drives,
                                             std::chrono::milliseconds wait = kDriveTypeWait);

// ListFixedDriveRoots over the system's drives.
std::vector<std::string> FixedDriveRoots();

}  // namespace kv::config
