#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

// Opens the FAT file system of `source` (`size` bytes, image name `name`) as
// `kind` ("fat12", "fat16" or "fat32"). Errors: "open FAT image: ...",
// "open FAT filesystem: ...".
Result<std::unique_ptr<Volume>> openFat(ImageSource source, std::int64_t size,
                                        const std::string& name, const std::string& kind);

}  // namespace kv::spyglass::diskimage
