#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

// Lexical rules for Windows paths. Every function here is pure string code: nothing
// touches a file system, and both "\" and "/" are accepted as separators on input.
// Letter case is compared with Unicode case folding wherever a rule ignores case.
namespace kv::winpath {

// True for "\" and "/".
constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The volume name at the start of `path`, or an empty view when it has none:
// - a drive: an ASCII letter and a colon ("C:" for C:\Users, also for C:x and C:);
// - a UNC share: two separators, a host and a share, both non-empty and neither
//   containing a separator ("\\host\share" for \\host\share\dir). A path that names a
//   host but no share (\\host, \\host\) has no volume name. The device forms
//   \\?\X and \\.\X read as the host "?" or "." with the share X.
// The view keeps the separators as they were written.
std::string_view VolumeName(std::string_view path);

// True when the volume name of `path` is a UNC share.
bool IsUNC(std::string_view path);

// True for an absolute path: a UNC share (with or without a path after it), or a
// drive followed by a separator. C:, C:x, \x and x are not absolute.
bool IsAbs(std::string_view path);

// Every "/" turned into "\".
std::string FromSlash(std::string_view path);

// The lexical clean of a Windows path: "/" becomes "\", runs of separators become
// one, "." elements are dropped, ".." removes the element before it (never climbing
// above the root; the leading ".." elements of a relative path stay), and a trailing
// separator is dropped except at a root (C:\, \, \\host\share\). A bare drive (C:)
// becomes "C:." and an empty result becomes ".". A relative result whose first
// element would read as a drive (c:x from a\..\c:x) gets ".\" in front, so that
// cleaning never turns a relative path into a drive path.
std::string Clean(std::string_view path);

// Joins the elements with "\" and cleans the result; empty elements are skipped
// and joining nothing gives "". After a bare drive no separator is inserted, so
// Join("C:", "x") is the drive-relative C:x, not C:\x.
std::string Join(std::string_view a, std::string_view b);

// The path of `target` relative to `base`, both cleaned first, such that
// Join(base, result) is target up to letter case. Volumes and elements are
// compared without regard to case; equal paths give ".". Fails with
// "Rel: can't make TARGET relative to BASE" when the volumes differ, when exactly
// one of the two is rooted, or when `base` keeps ".." elements that the walk would
// have to undo.
Result<std::string> Rel(std::string_view base, std::string_view target);

// The extension: the text from the last "." after the last separator, or "".
std::string_view Ext(std::string_view path);

}  // namespace kv::winpath
