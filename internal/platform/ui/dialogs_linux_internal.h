#pragma once

// Pieces of the Linux dialog stand-in that its tests reach directly.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/ui/dialogs.h"

namespace kv::platform::internal {

// `text` as a dialog's --text argument: zenity and yad read it as Pango markup and
// undo backslash escapes, so "&", "<", ">" and "\" are escaped to show as written.
std::string EscapeDialogText(std::string_view text);

// The --file-filter arguments of zenity for a Windows filter list (pairs of
// zero-terminated texts ended by a zero unit): "--file-filter=NAME | PAT PAT", the
// patterns split at ";", "*.*" read as "*". An incomplete last pair is dropped.
std::vector<std::string> ZenityFilters(std::u16string_view filter);

// Decodes UTF-8 `text` into `out` with a terminating zero unit, allocating nothing,
// so that a password never leaves the two buffers. False for invalid UTF-8, a NUL
// character or a text that does not fit; `out` may then hold a partial text.
bool Utf8ToUtf16Into(std::span<const std::uint8_t> text, std::span<char16_t> out);

// The active window of the X display named by DISPLAY (_NET_ACTIVE_WINDOW), or 0
// when there is no display or none is active.
WindowHandle ActiveX11Window();

// Asks the window manager to activate `window` (a _NET_ACTIVE_WINDOW message) and
// raises it; false when there is no display or the window does not exist.
bool ActivateX11Window(WindowHandle window);

}  // namespace kv::platform::internal
