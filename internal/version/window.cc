/*
 * Walks the top-level windows and stops at the first whose title fits the name; the callback
 * returns false to end the walk.
 */
#include "internal/version/version.h"

namespace kv::version {

namespace {
constexpr int kTitleUnits = 512;
}  // namespace

platform::WindowHandle FindProgramWindow(std::string_view name) {
  return FindProgramWindow(name, platform::LocalWindowsUi());
}

platform::WindowHandle FindProgramWindow(std::string_view name, platform::WindowsUi& windows) {
  const std::string prefix = std::string(name) + " v";
  platform::WindowHandle found = 0;
  (void)windows.EnumWindows([&](platform::WindowHandle window) {
    auto title = windows.GetWindowText(window, kTitleUnits);
    // A window whose title cannot be read is passed over, so it does not end the search.
    if (!title) return true;
    if (*title == name || title->starts_with(prefix)) {
      found = window;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace kv::version
