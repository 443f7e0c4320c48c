#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/base/time.h"
#include "internal/repository/manifest.h"

namespace kv::repository {

// An opened generation: its decoded manifest and its native folder
// (<root>/machines/<machine ID>/generations/<folder name>).
struct Generation {
  repository::Manifest Manifest;
  std::string Path;
};

// The generation ID of a run that makes its folder at `made_at` with the random
// UUID `uuid` (lower-case canonical form): "YYYYMMDDThhmmss.nnnnnnnnnZ-" + uuid,
// 63 characters for a four-digit year, so that ascending IDs are ascending times.
std::string FormatGenerationID(Time made_at, std::string_view uuid);

// FormatGenerationID with a fresh version-4 UUID from `random`; fails with the
// random source's error.
Result<std::string> NewGenerationID(Time made_at, RandomSource& random = SecureRandom());

// The committed, not deleted generation folders of one machine, as native paths
// in ascending folder-name order. An entry is left out when it is not a folder,
// when its name ends in ".building", when its complete.marker cannot be found
// (an examination that fails counts as absent) and when its tombstone can be
// found (an examination that fails counts as absent). No generations folder,
// or a machine ID that is not a single path component, gives an empty list;
// another failure to read the folder is returned.
Result<std::vector<std::string>> generationFolders(const std::string& root,
                                                   const std::string& machine_id);

// Whether `machine_id` can stand as one path component: not empty, not "." or
// "..", without "/", "\" and NUL. Other IDs name no machine.
bool isMachineIDComponent(std::string_view machine_id);

// Whether something exists at the native `path`; a failing examination answers
// false.
bool pathExists(const std::string& path);

// The names of the folders (not following links) directly in the native folder
// `dir`, in ascending byte order. A missing folder gives the not-found error
// (IsNotFound).
Result<std::vector<std::string>> listFolderNames(const std::string& dir);

}  // namespace kv::repository
