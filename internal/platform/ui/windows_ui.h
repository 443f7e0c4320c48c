#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {

// A top-level window (HWND); 0 is no window.
using WindowHandle = std::uint64_t;
// An icon (HICON); 0 is no icon.
using IconHandle = std::uint64_t;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;
// Window messages and their parameters that the icon handling sends.
inline constexpr std::uint32_t WM_GETICON = 0x7F;
inline constexpr std::uint32_t WM_SETICON = 0x80;
inline constexpr std::uintptr_t ICON_SMALL = 0;
inline constexpr std::uintptr_t ICON_BIG = 1;
inline constexpr std::uint32_t SMTO_ABORTIFHUNG = 0x2;

// What ExtractIconExW(file, 0, &large, &small, 1) gives: the number of icons it
// extracted (0 or 1) and the two handles, 0 where it gave none. The caller destroys
// every non-zero handle.
struct ExtractedIcons {
  std::uint32_t count = 0;
  IconHandle large = 0;
  IconHandle small = 0;
};

// The desktop's top-level windows and their icons (user32). Thread-safe. Consumers
// take a WindowsUi& and default to LocalWindowsUi().
class WindowsUi {
 public:
  virtual ~WindowsUi() = default;

  // EnumWindows: calls `visit` for each top-level window, topmost first, until it
  // returns false. Fails when the desktop cannot be reached.
  virtual Result<> EnumWindows(const std::function<bool(WindowHandle)>& visit) = 0;

  // GetWindowTextW into a buffer of `max_count` UTF-16 units: the title (UTF-8), cut
  // to max_count - 1 units. A window without a title gives "".
  virtual Result<std::string> GetWindowText(WindowHandle window, int max_count) = 0;

  // GetClassNameW into a buffer of `max_count` UTF-16 units: the window's class,
  // cut like GetWindowText.
  virtual Result<std::string> GetClassName(WindowHandle window, int max_count) = 0;

  // GetWindowThreadProcessId: the ID of the process that owns the window; 0 when
  // that is not known.
  virtual Result<std::uint32_t> GetWindowThreadProcessId(WindowHandle window) = 0;

  // ShowWindow with one of the SW_ commands.
  virtual Result<> ShowWindow(WindowHandle window, int command) = 0;

  // SetForegroundWindow: asks for the window to be activated and brought to front.
  virtual Result<> SetForegroundWindow(WindowHandle window) = 0;

  // ExtractIconExW of the first icon of the file at native `path`. A file that
  // cannot be read fails; one without an icon gives count 0.
  virtual Result<ExtractedIcons> ExtractIconEx(const std::string& path) = 0;

  // DestroyIcon. An unknown handle fails with ERROR_INVALID_HANDLE.
  virtual Result<> DestroyIcon(IconHandle icon) = 0;

  // SendMessageTimeoutW: the message's result, or a failure when it was not
  // delivered within `timeout_ms` (ERROR_TIMEOUT) or the window is gone
  // (ERROR_INVALID_WINDOW_HANDLE). Only WM_GETICON and WM_SETICON are carried;
  // other messages fail with ERROR_INVALID_FUNCTION.
  virtual Result<std::uintptr_t> SendMessageTimeout(WindowHandle window, std::uint32_t message,
                                                    std::uintptr_t wparam, std::uintptr_t lparam,
                                                    std::uint32_t flags,
                                                    std::uint32_t timeout_ms) = 0;
};

// The Linux stand-in over Xlib and the EWMH hints, on the display that $DISPLAY
// names (opened on first use; a failed open is retried on the next call):
//   - top-level windows: _NET_CLIENT_LIST_STACKING of the root window when a window
//     manager keeps one, else the root's children; topmost first.
//   - title: _NET_WM_NAME, else WM_NAME; class: the class part of WM_CLASS; owner:
//     _NET_WM_PID.
//   - SW_RESTORE and SW_SHOW map and raise the window, SW_MINIMIZE iconifies it,
//     SW_HIDE unmaps it; SetForegroundWindow sends _NET_ACTIVE_WINDOW to the window
//     manager, and without one raises the window and gives it the input focus.
//   - icons: the file itself when it is an icon file (.ico, with 32-bit or 24-bit
//     bitmap images), else the icon file beside it with ".ico" appended to its name
//     (a program's icon resource); small is the image nearest 16 pixels, large the
//     one nearest 32. WM_SETICON writes the window's _NET_WM_ICON with the icons set
//     through it; WM_GETICON answers the icon that was set for that kind as long as
//     _NET_WM_ICON still holds what was written, else 0.
// Without a display every window call fails with ERROR_INVALID_HANDLE; icon files
// are read all the same.
WindowsUi& LocalWindowsUi();

// The stand-in on the X display `display_name` (":1"), for tests.
std::unique_ptr<WindowsUi> NewXWindowsUi(std::string display_name);

}  // namespace kv::platform
