#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/config/settings.h"

namespace kv::config::internal {

// Whether `path` lies strictly under `parent`, both cleaned and compared in lower
// case: C:\Data\x lies under c:\data, C:\Database does not, and a path never lies
// under itself.
bool SourcePathUnder(std::string_view path, std::string_view parent);

// One source must be the root of a volume (C:\, \\host\share\, or a bare drive);
// else ErrSourceNotVolumeRoot naming the trimmed, cleaned source.
Result<> ValidateVolumeRootShape(std::string_view source);

// The shape rules that Load applies too, first failure only: each command slot,
// slot 1 first, with non-strict Command::Validate; SchemaVersion 1
// (ErrUnsupportedSchemaVersion); Schedule::Validate; Backend exactly "local" or
// "smb" (ErrInvalidBackend).
Result<> ValidateShape(const Settings& settings);

}  // namespace kv::config::internal
