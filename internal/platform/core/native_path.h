#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

namespace kv::platform {

// Turns a Windows path into the native path of the same file, at the moment the
// file is opened. '/' counts as '\'; "." and ".." components are resolved (".." never
// climbs above the drive or share root); a "\\?\" prefix is accepted before a drive
// or "UNC\" path.
//   - "X:\dir\file" and "X:": the drive letter's root folder in `machine` joined with
//     the components by "/"; an unknown letter or a drive-relative "X:file" fails
//     with ERROR_PATH_NOT_FOUND.
//   - "\\server\share\dir": the mount point of that connected share (RegisterShare)
//     joined with the rest; a share that is not connected fails with
//     ERROR_BAD_NETPATH.
//   - "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN" (letter case and trailing
//     separators ignored): the shadow copy's file HarddiskVolumeShadowCopyN in the
//     description's shadow folder; a path below it fails with ERROR_PATH_NOT_FOUND,
//     since a shadow copy is read as a volume, not through its files.
//   - anything else (relative paths, "\\.\" device paths, native paths) fails with
//     ERROR_PATH_NOT_FOUND.
// A component with a character that Windows forbids in names (<>:"|?*, control
// characters) fails with ERROR_INVALID_NAME. The result is a bare Windows error
// (no context); callers add the operation.
Result<std::string> NativePath(std::string_view windows_path, const MachineDescription& machine);

// NativePath through CurrentMachine(); a bad description file is returned.
Result<std::string> NativePath(std::string_view windows_path);

// The reverse of NativePath for drive letters: the Windows path of the absolute
// native path `native_path` through the drive letter whose root folder holds it
// (the longest root winning): "/srv/d/x/y" with D: at /srv/d gives "D:\x\y", the
// root itself "D:\". The path is cleaned lexically first. A relative path, or one
// that no drive letter holds, fails with ERROR_PATH_NOT_FOUND.
Result<std::string> WindowsPathFromNative(std::string_view native_path,
                                          const MachineDescription& machine);

// The absolute form of `path` as GetFullPathNameW makes it, with "/" turned into "\"
// and otherwise not cleaned: an absolute path (C:\x, \\server\share) stays; a
// rooted path (\x) takes the drive of the current folder; a drive-relative path (D:x,
// D:) is resolved against the current folder when D is its drive, else against D's
// root; any other path against the current folder. The current folder is the
// process's working folder seen through the drive table (the letter whose root
// holds it, the longest root winning). Fails with ERROR_INVALID_NAME for an empty
// path and ERROR_PATH_NOT_FOUND when the path needs a current folder that no drive
// letter holds.
Result<std::string> GetFullPathName(std::string_view path, const MachineDescription& machine);

// GetFullPathName through CurrentMachine().
Result<std::string> GetFullPathName(std::string_view path);

// Records that the share `unc_root` ("\\server\share", letter case ignored) is
// mounted at the native folder `mount_point`, replacing an earlier record. Fails
// with ERROR_BAD_NETPATH when `unc_root` is not of that form and
// ERROR_INVALID_PARAMETER when `mount_point` is not absolute. Thread-safe.
Result<> RegisterShare(std::string_view unc_root, std::string mount_point);

// Forgets the share `unc_root`; an unknown share is ignored. Thread-safe.
void UnregisterShare(std::string_view unc_root);

// The native folders of the shares registered now. Thread-safe.
std::vector<std::string> RegisteredShareFolders();

// Whether the system resolves the file name `name`, a device name followed by an
// extension ("nul.txt", "con.log", "aux.c"), to that device rather than to a file
// of that name (RtlIsDosDeviceName_U), as older Windows versions do. The bare
// device names are not asked about here. Linux stand-in: no file name resolves to
// a device, so the answer is always false.
bool ResolvesToDevice(std::string_view name);

}  // namespace kv::platform
