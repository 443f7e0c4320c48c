#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/pipe/named_mutex.h"
#include "internal/platform/ui/dialogs.h"
#include "internal/platform/ui/windows_ui.h"

// helm's window mode: one instance per session, the web host with the page, and a
// browser app window on it until the window is closed.
namespace kv::helm {

// The session-local mutex that marks a running window.
inline constexpr char kUIMutexName[] = "Local\\Kelvora.Helm.UI";

// The name that helm's window title begins with.
inline constexpr char kAppName[] = "Kelvora";

// The mutex handle when this instance created it, or null when it existed
// already; the creation's failure otherwise.
Result<std::unique_ptr<platform::MutexHandle>> acquireUIMutex(platform::NamedMutexes& mutexes,
                                                              std::string_view name);

// Restores helm's open app window and brings it to the front, when there is one.
void activateKelvoraWindow(platform::WindowsUi& windows);

// A modal error box captioned with `title`, " v" and the version.
void showNativeError(platform::Dialogs& dialogs, std::string_view title, std::string_view text);

// Opens the window and returns when it has ended: no error when the user closed
// it, else the failure to open it or the browser's exit error.
Result<> runWebUI();

// The window mode of main: the single-instance rule around runWebUI, with error
// boxes for its failures. Returns the exit status, 0.
int RunWindow();

}  // namespace kv::helm
