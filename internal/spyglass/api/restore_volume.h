#pragma once

// The partition file systems that image restores read from.

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/repository/reader.h"
#include "internal/spyglass/api/restore_plan.h"

namespace kv::spyglass::api {

// The file system inside partition image `image` of the generation, opened afresh
// through `reader` with every object's keyed identity checked; the image's
// catalog row goes to `opened_row` when given. The caller owns the volume.
Result<std::unique_ptr<RestoreVolume>> restoreVolume(const repository::Reader& reader,
                                                     const std::string& machine,
                                                     const std::string& generation,
                                                     const std::string& image,
                                                     repository::FileEntry* opened_row = nullptr);

}  // namespace kv::spyglass::api
