/*
 * Simulates top-level windows, their icons and icon files in memory. A test adds windows and
 * scripts icon files or errors; the code under test then calls the Win32-like methods, which look
 * windows up through FindLocked and answer from that state. Calls that change something are
 * written to a text log in the order they arrive. Icon handles given out by ExtractIconEx stay in
 * a live set until DestroyIcon removes them, so a test can spot leaks. The state is shared under
 * one mutex.
 */
#include "internal/platform/ui/testing/fake_windows_ui.h"

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

void FakeWindowsUi::AddWindow(Window window) {
  std::lock_guard lock(mu_);
  windows_.push_back(std::move(window));
}

void FakeWindowsUi::SetWindowIcon(WindowHandle window, std::uintptr_t kind, IconHandle icon) {
  std::lock_guard lock(mu_);
  // An unknown window is ignored. Any kind other than ICON_SMALL sets the big icon.
  if (Window* w = FindLocked(window)) (kind == ICON_SMALL ? w->small_icon : w->big_icon) = icon;
}

IconHandle FakeWindowsUi::WindowIcon(WindowHandle window, std::uintptr_t kind) const {
  std::lock_guard lock(mu_);
  // Searches by itself because FindLocked is not const.
  for (const Window& w : windows_) {
    if (w.handle == window) return kind == ICON_SMALL ? w.small_icon : w.big_icon;
  }
  return 0;
}

void FakeWindowsUi::SetIconFile(const std::string& path, ExtractedIcons icons) {
  std::lock_guard lock(mu_);
  icon_files_.insert_or_assign(path, icons);
}

void FakeWindowsUi::SetIconFileError(const std::string& path, Error error) {
  std::lock_guard lock(mu_);
  // Errors and icons share one map, so the latest setting for a path replaces the earlier one of
  // either sort.
  icon_files_.insert_or_assign(path, Result<ExtractedIcons>(std::unexpected(std::move(error))));
}

void FakeWindowsUi::SetEnumError(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  enum_error_ = std::move(error);
}

std::vector<std::string> FakeWindowsUi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::set<IconHandle> FakeWindowsUi::live_icons() const {
  std::lock_guard lock(mu_);
  return live_icons_;
}

int FakeWindowsUi::enum_count() const {
  std::lock_guard lock(mu_);
  return enum_count_;
}

// The caller must hold `mu_` and keep it for as long as it uses the pointer, which refers to the
// element inside `windows_`. With duplicate handles the first window added wins.
FakeWindowsUi::Window* FakeWindowsUi::FindLocked(WindowHandle window) {
  for (Window& w : windows_) {
    if (w.handle == window) return &w;
  }
  return nullptr;
}

Result<> FakeWindowsUi::EnumWindows(const std::function<bool(WindowHandle)>& visit) {
  std::vector<WindowHandle> handles;
  {
    // The handles are copied under the lock and visited after it is released, so `visit` can call
    // methods that take `mu_`, such as GetWindowText. Windows added during the walk are not
    // visited.
    std::lock_guard lock(mu_);
    ++enum_count_;
    if (enum_error_) return *enum_error_;
    for (const Window& w : windows_) handles.push_back(w.handle);
  }
  for (WindowHandle h : handles) {
    // Stopping early is still a success.
    if (!visit(h)) break;
  }
  return {};
}

namespace {
std::string Cut(const std::string& text, int max_count) {
  if (max_count <= 0) return "";
  // As in Win32, the count includes the terminating zero: 5 gives at most 4 characters, and 1
  // gives an empty text.
  return text.substr(0, static_cast<std::size_t>(max_count - 1));
}
}  // namespace

Result<std::string> FakeWindowsUi::GetWindowText(WindowHandle window, int max_count) {
  std::lock_guard lock(mu_);
  Window* w = FindLocked(window);
  if (!w) return Win32Error(ERROR_INVALID_WINDOW_HANDLE);
  return Cut(w->title, max_count);
}

Result<std::string> FakeWindowsUi::GetClassName(WindowHandle window, int max_count) {
  std::lock_guard lock(mu_);
  Window* w = FindLocked(window);
  if (!w) return Win32Error(ERROR_INVALID_WINDOW_HANDLE);
  return Cut(w->class_name, max_count);
}

Result<std::uint32_t> FakeWindowsUi::GetWindowThreadProcessId(WindowHandle window) {
  std::lock_guard lock(mu_);
  Window* w = FindLocked(window);
  if (!w) return Win32Error(ERROR_INVALID_WINDOW_HANDLE);
  return w->process_id;
}

Result<> FakeWindowsUi::ShowWindow(WindowHandle window, int command) {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so calls on unknown windows show up too. Window 7 with command 9
  // reads "ShowWindow 7 9".
  calls_.push_back("ShowWindow " + std::to_string(window) + " " + std::to_string(command));
  if (!FindLocked(window)) return Win32Error(ERROR_INVALID_WINDOW_HANDLE);
  return {};
}

Result<> FakeWindowsUi::SetForegroundWindow(WindowHandle window) {
  std::lock_guard lock(mu_);
  calls_.push_back("SetForegroundWindow " + std::to_string(window));
  if (!FindLocked(window)) return Win32Error(ERROR_INVALID_WINDOW_HANDLE);
  return {};
}

Result<ExtractedIcons> FakeWindowsUi::ExtractIconEx(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = icon_files_.find(path);
  // A path with no script is a success with a default result, not an error.
  if (it == icon_files_.end()) return ExtractedIcons{};
  if (!it->second) return it->second.error();
  ExtractedIcons out = *it->second;
  // A nonzero scripted value just says that the icon exists. The copy gets a fresh number in its
  // place, so extracting the same file twice yields separate handles, each to be destroyed on its
  // own.
  if (out.large != 0) live_icons_.insert(out.large = next_icon_++);
  if (out.small != 0) live_icons_.insert(out.small = next_icon_++);
  return out;
}

Result<> FakeWindowsUi::DestroyIcon(IconHandle icon) {
  std::lock_guard lock(mu_);
  calls_.push_back("DestroyIcon " + std::to_string(icon));
  // Fails for a handle that was not extracted here or was already destroyed, which exposes a
  // double release; the attempt is logged either way.
  if (live_icons_.erase(icon) == 0) return Win32Error(ERROR_INVALID_HANDLE);
  return {};
}

Result<std::uintptr_t> FakeWindowsUi::SendMessageTimeout(WindowHandle window, std::uint32_t message,
                                                         std::uintptr_t wparam,
                                                         std::uintptr_t lparam, std::uint32_t,
                                                         std::uint32_t) {
  std::lock_guard lock(mu_);
  Window* w = FindLocked(window);
  if (!w) return Win32Error(ERROR_INVALID_WINDOW_HANDLE);
  // Tested before the message is looked at, so a hung window times out on every message, with its
  // icons unchanged and nothing logged.
  if (w->hung) return Win32Error(ERROR_TIMEOUT);
  IconHandle& slot = wparam == ICON_SMALL ? w->small_icon : w->big_icon;
  if (message == WM_GETICON) return slot;
  if (message == WM_SETICON) {
    calls_.push_back("SetIcon " + std::to_string(window) + " " + std::to_string(wparam) + " " +
                     std::to_string(lparam));
    // The replaced icon goes back to the caller, as WM_SETICON does. It is not removed from
    // `live_icons_`, so destroying it remains the caller's task.
    IconHandle previous = slot;
    slot = lparam;
    return previous;
  }
  return Win32Error(ERROR_INVALID_FUNCTION);
}

}  // namespace kv::platform::testing
