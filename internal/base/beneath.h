#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/native_file.h"

namespace kv {

// File access below a trusted folder for a process that may run as root over a
// folder that others can write to: nothing below `root` is followed when it is a
// symbolic link. `root` itself is opened as given; `rel` is a relative "/"-joined
// path without "." or ".." components (those fail with EINVAL).

// Opens the file `rel` below `root` with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC
// are added) and `mode`, walking every folder with openat and O_NOFOLLOW. A link
// anywhere below `root` fails (ELOOP or ENOTDIR), and so does a file that is not
// a regular file (EINVAL, "not a regular file"), which is closed again before any
// byte is written. Errors name the whole path ("open /r/x: ...").
Result<UniqueFd> OpenFileBeneath(const std::string& root, std::string_view rel, int flags,
                                 int mode = 0);

// Opens the folder `name`, one path component, inside the open folder `dir`
// without following a link, after creating it with exactly `mode` when `create` is
// set and it is missing. A link there fails with ELOOP, anything else that is no
// folder with ENOTDIR; the errors carry the errno value and no path (callers name
// the path in their own terms).
Result<UniqueFd> OpenFolderAt(int dir, const std::string& name, bool create, int mode);

// Creates the folders of `rel` below `root` that are missing, each with exactly
// `mode`, walking with openat and O_NOFOLLOW: an existing component that is a link
// or not a folder fails with ENOTDIR. A missing `root` is made first (MakeDirs).
Result<> MakeDirsBeneath(const std::string& root, std::string_view rel, int mode);

}  // namespace kv
