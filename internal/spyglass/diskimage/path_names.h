#pragma once

// The path and name rules shared by every volume type.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

// Normalises a path given to List or Open: blanks trimmed, "\" read as "/", one
// leading "/" dropped, then cleaned lexically ("." elements and doubled
// separators removed, a name followed by ".." removed with it). The root comes
// back as "."; the result never begins with "/". ErrInvalidFilesystemPath when
// the path climbs above the root or holds a NUL character.
Result<std::string> clean(std::string_view path);

// Blanks, then NUL characters, trimmed from both ends.
std::string trimName(std::string_view name);

// True when `name` is never listed: empty after trimName, "." or "..", holding
// "/", "\" or ":", or beginning with "$" (the NTFS metadata files).
bool skipImageEntryName(std::string_view name);
// The names that a restore listing leaves out: those skipImageEntryName refuses,
// except that a leading "$" only counts in the volume root (`in_root`).
bool skipRestoreEntryName(std::string_view name, bool in_root);

// Folders first, then by lower-cased name in byte order (not stable).
void sortImageEntries(std::vector<Entry>& entries);

// The path of entry `name` inside the folder at the normalised `folder`.
std::string childPath(const std::string& folder, const std::string& name);

// The "/"-separated non-empty components of a normalised path ("." has none).
std::vector<std::string> splitPath(const std::string& path);

}  // namespace kv::spyglass::diskimage
