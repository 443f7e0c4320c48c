#pragma once

#include <string>
#include <string_view>

// Text rules for shadow-copy device paths such as
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7. Pure string code; nothing here
// touches a file.
namespace kv::winpath {

// True when `path`, after dropping trailing "\" and "/" characters, turning "\" into
// "/" and lower-casing, contains "/globalroot/device/harddiskvolumeshadowcopy" followed
// by nothing but one or more decimal digits up to its end. So the device root itself
// qualifies in any letter case and with any trailing separators, and a path inside
// it (...ShadowCopy3\Users) or one without the GLOBALROOT element does not.
bool IsShadowVolumeRoot(std::string_view path);

// Keeps the root of a shadow copy usable as a folder: a shadow volume root (with any
// trailing separators) comes back with exactly one trailing backslash and otherwise
// unchanged; an empty text stays empty; any other path is returned cleaned (Clean),
// which drops a trailing separator except at a volume root (C:\ stays C:\).
std::string KeepVSSRoot(std::string_view path);

// `relative` placed under `root`: trailing separators of `root` and leading
// backslashes of `relative` (after "/" became "\") are dropped and the two are joined
// with one backslash; nothing else is cleaned, so ".." and doubled separators inside
// `relative` stay. With an empty or "." relative path the result is the root alone:
// with one trailing backslash for a shadow volume root, else without any (so the
// root C:\ with "" gives C:).
std::string JoinUnder(std::string_view root, std::string_view relative);

}  // namespace kv::winpath
