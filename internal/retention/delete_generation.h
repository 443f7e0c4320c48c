#pragma once

#include <string>

#include "internal/base/error.h"

namespace kv::retention {

// Deletes one generation of `machine_id` by creating its tombstone: an empty
// file "tombstone" (mode 0600) in <root>/machines/<machine ID>/generations/
// <generation ID>, created exclusively. From then on no reader sees the
// generation, and the next garbage collection no longer keeps its objects; the
// generation's folder and files stay on disk for good, and the deletion cannot
// be undone. The generation need not be committed, and no lease is taken.
//
// Errors, in this order: an ID that is not one plain path component
// (ErrUnsafePathComponent, ErrUnsafePath; nothing is created); LoadInfo's error
// when `root` holds no valid repository.json; the exclusive create's error
// unchanged, so a generation deleted before fails with the already-exists error
// (IsExist) and a missing generation folder with the not-exist error
// (IsNotFound); then a close error.
Result<> DeleteGeneration(const std::string& root, const std::string& machine_id,
                          const std::string& generation_id);

}  // namespace kv::retention
