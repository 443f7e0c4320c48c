#pragma once

// The partition file systems that image restores read from.

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/repository/reader.h"
#include "internal/spyglass/api/restore_plan.h"

namespace kv::spyglass::api {

// The file system inside partition image `image` of the generation, opened afresh
// through `reader` with every object's keyed identity checked. The caller owns it.
Result<std::unique_ptr<RestoreVolume>> restoreVolume(const repository::Reader& reader,
                                                     const std::string& machine,
                                                     const std::string& generation,
                                                     const std::string& image);

}  // namespace kv::spyglass::api
