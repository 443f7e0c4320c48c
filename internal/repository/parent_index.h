#pragma once

#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/repository/writer.h"

namespace kv::repository {

// The partition-image rows of the parent generation of an incremental run, by
// image path, for the unchanged check. A `parent_generation_id` that is blank
// after trimming gives none (nullopt) and no error. Otherwise every catalog row of
// that generation of `machine_id` is read with its chunks (Reader::Files, which
// looks the generation up with its checks: committed, not deleted, manifest of
// that ID) and its errors are returned unchanged; rows of other kinds than
// "partition_image" are left out.
Result<std::optional<ParentFileIndex>> loadParentFileIndex(const std::string& root,
                                                           const std::string& machine_id,
                                                           const std::string& parent_generation_id,
                                                           ByteView object_key,
                                                           ByteView metadata_key);

}  // namespace kv::repository
