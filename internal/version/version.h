#pragma once

#include <string>
#include <string_view>

#include "internal/platform/ui/windows_ui.h"

namespace kv::version {

// The version text of every Kelvora program.
inline constexpr char kVersion[] = "2610.019";

// The window and console title for `title`: `title`, " v" and the version text
// ("KelvoraCore v2610.019").
std::string Header(std::string_view title);

// Sets the console title to Header(title). Does nothing when there is no console or
// the text cannot be carried (a NUL character); never reports anything.
void SetConsoleTitle(std::string_view title);

// The first top-level window, in the desktop's enumeration order, whose title
// (read into 512 UTF-16 units) is `name` or begins with `name` and " v" (an app
// window's title is Header of its name); 0 when there is none or the desktop cannot
// be reached. Visibility and window class are not looked at.
platform::WindowHandle FindProgramWindow(std::string_view name);
platform::WindowHandle FindProgramWindow(std::string_view name, platform::WindowsUi& windows);

// `page` with every "{{BUILD_VERSION}}" replaced by the version text, HTML-escaped
// (&, ', <, > and " as entities). A page without the mark comes back unchanged.
std::string HTML(std::string_view page);

}  // namespace kv::version
