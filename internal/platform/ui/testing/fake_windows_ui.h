#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/ui/windows_ui.h"

namespace kv::platform::testing {

// A scripted desktop for package tests. Windows are enumerated in the order they
// were added. Every ShowWindow, SetForegroundWindow, DestroyIcon and WM_SETICON is
// recorded in calls() ("ShowWindow 7 9", "SetForegroundWindow 7", "DestroyIcon
// 65537", "SetIcon 7 0 65537"). Thread-safe.
class FakeWindowsUi final : public WindowsUi {
 public:
  struct Window {
    WindowHandle handle = 0;
    std::string title;
    std::string class_name;
    std::uint32_t process_id = 0;
    // Messages to it are not answered in time (SendMessageTimeout fails with
    // ERROR_TIMEOUT).
    bool hung = false;
    // Its current icons, by ICON_SMALL and ICON_BIG.
    IconHandle small_icon = 0;
    IconHandle big_icon = 0;
  };

  void AddWindow(Window window);
  // Sets a window's current icon of `kind`, as its own program would.
  void SetWindowIcon(WindowHandle window, std::uintptr_t kind, IconHandle icon);
  // The current icon of `kind` of a window, 0 for none or an unknown window.
  IconHandle WindowIcon(WindowHandle window, std::uintptr_t kind) const;

  // ExtractIconEx of `path` gives `icons` (fresh handles are made for non-zero ones:
  // 65537, 65538, ...), or fails with `error`. Unlisted paths give count 0.
  void SetIconFile(const std::string& path, ExtractedIcons icons);
  void SetIconFileError(const std::string& path, Error error);
  // EnumWindows fails with this error.
  void SetEnumError(std::optional<Error> error);

  std::vector<std::string> calls() const;
  // The icon handles made by ExtractIconEx and not yet destroyed.
  std::set<IconHandle> live_icons() const;
  // How many EnumWindows passes ran.
  int enum_count() const;

  Result<> EnumWindows(const std::function<bool(WindowHandle)>& visit) override;
  Result<std::string> GetWindowText(WindowHandle window, int max_count) override;
  Result<std::string> GetClassName(WindowHandle window, int max_count) override;
  Result<std::uint32_t> GetWindowThreadProcessId(WindowHandle window) override;
  Result<> ShowWindow(WindowHandle window, int command) override;
  Result<> SetForegroundWindow(WindowHandle window) override;
  Result<ExtractedIcons> ExtractIconEx(const std::string& path) override;
  Result<> DestroyIcon(IconHandle icon) override;
  Result<std::uintptr_t> SendMessageTimeout(WindowHandle window, std::uint32_t message,
                                            std::uintptr_t wparam, std::uintptr_t lparam,
                                            std::uint32_t flags, std::uint32_t timeout_ms) override;

 private:
  // Needs mu_.
  Window* FindLocked(WindowHandle window);

  mutable std::mutex mu_;  // Guards everything below.
  std::vector<Window> windows_;
  std::map<std::string, Result<ExtractedIcons>> icon_files_;
  std::optional<Error> enum_error_;
  std::vector<std::string> calls_;
  std::set<IconHandle> live_icons_;
  IconHandle next_icon_ = 65537;
  int enum_count_ = 0;
};

}  // namespace kv::platform::testing
