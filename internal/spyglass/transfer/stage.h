#pragma once

#include <string>

#include "internal/base/error.h"

namespace kv::spyglass::transfer {

// The name of the one staged file a stage folder holds at a time.
inline constexpr char kStageFileName[] = "payload";
// The name pattern of stage folders in the temporary folder ("*" random).
inline constexpr char kStageFolderPrefix[] = "kelvora-restore-";

// Creates a new stage folder "kelvora-restore-*" in the process's temporary folder
// and protects it (protectStage); returns its native path. When the protection
// fails the empty folder is removed again and the protection's error returned.
// The caller owns the folder and removes it (RemoveStageDir) on every way out.
Result<std::string> NewStageDir();

// Gives `folder` the stage folder's protected access list: full control for
// SYSTEM, Administrators and the process's own user, nothing inherited.
Result<> protectStage(const std::string& folder);

// Sets the attributes of the file at native `path` to NORMAL, ignoring failure, so
// that a read-only attribute cannot block its removal.
void clearReadonly(const std::string& path);

// Removes a stage folder and all it holds, clearing the staged file's attributes
// first. Best effort: failures are ignored (the folder is private and temporary).
void RemoveStageDir(const std::string& folder);

}  // namespace kv::spyglass::transfer
