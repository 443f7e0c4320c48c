#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

// Listings kept by one NTFS volume; the oldest stored goes first.
inline constexpr std::size_t kNtfsListCacheSize = 512;

// Opens the NTFS file system of `source` (`size` bytes) read-only.
Result<std::unique_ptr<Volume>> openNtfs(ImageSource source, std::int64_t size);

}  // namespace kv::spyglass::diskimage
