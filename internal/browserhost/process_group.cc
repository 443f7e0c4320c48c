// The job that holds the browser and its descendants, and the icons of its windows.

#include <algorithm>
#include <condition_variable>

#include "internal/browserhost/browserhost_internal.h"
#include "internal/platform/core/win32.h"

namespace kv::browserhost::internal {

namespace {
constexpr std::uint32_t kAttachAccess = 0x501;  // terminate, set quota, query information
constexpr std::uint32_t kQueryLimitedInformation = 0x1000;
constexpr std::uint32_t kIconMessageTimeoutMs = 200;
constexpr int kClassNameUnits = 256;
}  // namespace

// Ends the processes still in the job and drops it. Resetting `job_` makes later calls succeed at
// once and lets a polling Wait return. It happens even when closing the handle failed, so that
// failure is reported once.
Result<> ProcessGroup::Close() {
  std::lock_guard lock(mu_);
  if (!job_) return {};
  (void)job_->Terminate(0);
  Result<> closed = job_->Close();
  job_.reset();
  return closed;
}

// Polls the job until it lists no process. The lock covers only the query and is free during the
// sleep, so Close can run on another thread meanwhile; a job dropped by Close counts as ended.
Result<> ProcessGroup::Wait(std::chrono::milliseconds poll) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!job_) return {};
      auto ids = job_->ProcessIds();
      if (!ids) return ids.error().Wrap("QueryInformationJobObject");
      if (ids->empty()) return {};
    }
    std::this_thread::sleep_for(poll);
  }
}

// Looks the window's process up in the job's list. The process stays open until the return,
// because an open handle keeps Windows from giving the same ID to another process during the
// search. A failed lookup counts as not owned.
bool ProcessGroup::OwnsWindow(platform::WindowsUi& windows, platform::WindowHandle window) {
  auto pid = windows.GetWindowThreadProcessId(window);
  if (!pid || *pid == 0) return false;
  auto process = processes_.OpenProcess(kQueryLimitedInformation, *pid);
  if (!process) return false;
  std::lock_guard lock(mu_);
  if (!job_) return false;
  auto ids = job_->ProcessIds();
  return ids && std::find(ids->begin(), ids->end(), *pid) != ids->end();
}

Result<std::unique_ptr<ProcessGroup>> AttachProcessGroup(platform::Processes& processes,
                                                         std::uint32_t process_id) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::JobObject> job, processes.CreateJobObject());
  // The limit is set before the process joins, so that closing the job ends the process from its
  // first moment inside. Each failure below closes the job but leaves the process itself to the
  // caller, which must end it.
  if (auto set = job->SetExtendedLimit(platform::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); !set) {
    (void)job->Close();
    return set.error().Wrap("SetInformationJobObject");
  }
  auto process = processes.OpenProcess(kAttachAccess, process_id);
  if (!process) {
    (void)job->Close();
    return process.error().Wrap("OpenProcess");
  }
  if (auto assigned = job->AssignProcess(**process); !assigned) {
    (void)job->Close();
    return assigned.error().Wrap("AssignProcessToJobObject");
  }
  return std::make_unique<ProcessGroup>(processes, std::move(job));
}

void WindowIcons::Close(platform::WindowsUi& windows) {
  // Both fields may hold one handle, which must be destroyed once: with small = large = 7 only
  // this line acts. Zeroing them afterwards makes a second Close do nothing.
  if (small != 0) (void)windows.DestroyIcon(small);
  if (large != 0 && large != small) (void)windows.DestroyIcon(large);
  small = large = 0;
}

Result<WindowIcons> LoadWindowIcons(platform::WindowsUi& windows, const std::string& path) {
  auto extracted = windows.ExtractIconEx(path);
  WindowIcons icons;
  if (extracted) {
    icons.small = extracted->small;
    icons.large = extracted->large;
    // Both sizes are required. With small = 5 and large = 0 this falls through, handle 5 is
    // destroyed and the call fails.
    if (extracted->count != 0 && icons.small != 0 && icons.large != 0) return icons;
  }
  icons.Close(windows);
  Error cause =
      extracted ? platform::Win32Error(platform::ERROR_RESOURCE_TYPE_NOT_FOUND) : extracted.error();
  return Error("extract application icon from " + path + ": " + cause.message(), cause);
}

bool BrowserWindow(platform::WindowsUi& windows, platform::WindowHandle window) {
  auto name = windows.GetClassName(window, kClassNameUnits);
  return name && (*name == kBrowserWindowClass || *name == kBrowserWindowClassX11);
}

namespace {

// Sends `message` with the time-out of a pass; nothing when it was not delivered.
std::optional<std::uintptr_t> IconMessage(platform::WindowsUi& windows,
                                          platform::WindowHandle window, std::uint32_t message,
                                          std::uintptr_t wparam, std::uintptr_t lparam) {
  auto reply = windows.SendMessageTimeout(window, message, wparam, lparam,
                                          platform::SMTO_ABORTIFHUNG, kIconMessageTimeoutMs);
  if (!reply) return std::nullopt;
  return *reply;
}

void VisitIconWindow(platform::WindowsUi& windows, ProcessGroup& group, const WindowIcons& icons,
                     platform::WindowHandle window) {
  if (!BrowserWindow(windows, window) || !group.OwnsWindow(windows, window)) return;
  const std::pair<std::uintptr_t, platform::IconHandle> pairs[] = {
      {platform::ICON_SMALL, icons.small}, {platform::ICON_BIG, icons.large}};
  for (const auto& [kind, icon] : pairs) {
    auto current = IconMessage(windows, window, platform::WM_GETICON, kind, 0);
    // A missing reply is not the reply 0. A window without an icon answers 0, which differs from
    // `icon` and gets it set; one that did not answer is left for the next pass.
    if (!current) continue;
    if (*current != icon) (void)IconMessage(windows, window, platform::WM_SETICON, kind, icon);
  }
}

}  // namespace

void ApplyWindowIcons(platform::WindowsUi& windows, ProcessGroup& group, const WindowIcons& icons) {
  (void)windows.EnumWindows([&](platform::WindowHandle window) {
    VisitIconWindow(windows, group, icons, window);
    return true;
  });
}

std::jthread WatchWindowIcons(platform::WindowsUi& windows, ProcessGroup& group, WindowIcons icons,
                              std::chrono::milliseconds interval) {
  // `windows` and `group` are held by reference, so the thread must be joined before either goes.
  // The icon handles belong to the thread from here on.
  return std::jthread([&windows, &group, icons, interval](std::stop_token stop) mutable {
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + interval;
    while (true) {
      {
        std::unique_lock lock(mu);
        // Only the stop request wakes it before the next tick.
        (void)cv.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) break;
      // Ticks are counted from the previous tick, not from the end of a pass: with an interval of
      // 100 ms they fall due 100, 200 and 300 ms after the start, and an overdue one runs at once.
      next += interval;
      ApplyWindowIcons(windows, group, icons);
    }
    // The handles go only after the last pass, since WM_SETICON gives these very handles to the
    // windows.
    icons.Close(windows);
  });
}

}  // namespace kv::browserhost::internal
