#pragma once

// Pieces of the window host that its tests reach.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/proc/job_object.h"
#include "internal/platform/ui/windows_ui.h"

namespace kv::browserhost::internal {

// Makes folder `dir` (and missing parents) with mode 0700 unless it exists, then
// checks that it is private: a real folder (no symbolic link) owned by this
// process's user, with no access for others (an own folder that grants some is
// narrowed to 0700). Fails with "profile folder is not private: DIR: why".
Result<> EnsurePrivateFolder(const std::string& dir);

// The window class of the browser's top-level windows: the one it registers on
// Windows, and the WM_CLASS class it gives its windows on Linux.
inline constexpr char kBrowserWindowClass[] = "Chrome_WidgetWin_1";
inline constexpr char kBrowserWindowClassX11[] = "Chromium";

// `name` trimmed, with "/", "\", ":" and NUL turned into "_"; "", "." and ".."
// become "app".
std::string SafeName(const std::string& name);

// The Windows path of native `path` through the drive table of `machine`: the
// letter whose root holds it (the longest root wins), "X:\" and the rest with "\".
// Fails with ERROR_PATH_NOT_FOUND when no letter holds it.
Result<std::string> WindowsPathOf(const std::string& path,
                                  const platform::MachineDescription& machine);

// The Windows command line whose CommandLineToArgv split is `argv`.
std::string ArgvToCommandLine(const std::vector<std::string>& argv);

// The browser and all its descendants, held in a job object.
class ProcessGroup {
 public:
  ProcessGroup(platform::Processes& processes, std::unique_ptr<platform::JobObject> job)
      : processes_(processes), job_(std::move(job)) {}

  // Ends every process of the job (TerminateJobObject with 0, result ignored) and
  // releases it; the release's failure is returned. Closing again does nothing.
  Result<> Close();

  // Returns once no process of the job is left, polling every `poll`, or at once when
  // the group is closed. A failed query gives "QueryInformationJobObject: " and the
  // cause.
  Result<> Wait(std::chrono::milliseconds poll);

  // Whether `window` belongs to a process of this job.
  bool OwnsWindow(platform::WindowsUi& windows, platform::WindowHandle window);

 private:
  platform::Processes& processes_;
  std::mutex mu_;  // Guards job_; held while the job is used.
  std::unique_ptr<platform::JobObject> job_;
};

// Puts the started process into a new job with the kill-on-close limit. Failures:
// the job creation's error unchanged, or "SetInformationJobObject: ", "OpenProcess: "
// or "AssignProcessToJobObject: " and the cause (the job is closed then).
Result<std::unique_ptr<ProcessGroup>> AttachProcessGroup(platform::Processes& processes,
                                                         std::uint32_t process_id);

// The two icons of the app, destroyed by Close.
struct WindowIcons {
  platform::IconHandle small = 0;
  platform::IconHandle large = 0;
  void Close(platform::WindowsUi& windows);
};

// The first icon of `path`, or "extract application icon from PATH: cause".
Result<WindowIcons> LoadWindowIcons(platform::WindowsUi& windows, const std::string& path);

// Whether `window` is a browser window by its class name.
bool BrowserWindow(platform::WindowsUi& windows, platform::WindowHandle window);

// One pass over the top-level windows: each browser window of `group` gets our
// small and large icon where its current one differs. Windows that do not answer
// within 200 ms are skipped.
void ApplyWindowIcons(platform::WindowsUi& windows, ProcessGroup& group, const WindowIcons& icons);

// Starts the watcher: a pass every `interval` until `stop` is requested; then it
// destroys the icons and ends (join the returned thread to wait for that).
std::jthread WatchWindowIcons(platform::WindowsUi& windows, ProcessGroup& group, WindowIcons icons,
                              std::chrono::milliseconds interval);

}  // namespace kv::browserhost::internal
