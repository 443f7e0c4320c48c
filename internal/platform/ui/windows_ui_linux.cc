// The Linux stand-in of the desktop's top-level windows: Xlib with the EWMH hints.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/ui/icon_file_linux.h"
#include "internal/platform/ui/windows_ui.h"

// Last: Xlib defines macros (Status, Success, None, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv::platform {
namespace {

using internal::IconImage;

// The code of the last X error; written by the handler, read under the UI's lock
// after an XSync.
int last_x_error = 0;

// Xlib's default error handler ends the process, so this one only notes the code. Requests are
// buffered and their errors arrive later, so a caller zeroes last_x_error, sends its requests,
// calls XSync to wait for the server and then reads it.
int RecordXError(Display*, XErrorEvent* event) {
  last_x_error = event->error_code;
  return 0;
}

// Cuts `text` to at most `max_count` - 1 UTF-16 units, as a Windows text buffer of
// that size would.
std::string CutToUnits(const std::string& text, int max_count) {
  // Keeps max_count - 1 from going negative and wrapping to a huge size_t below. A max_count of 1
  // passes and also gives "", as the one unit is kept for the terminator.
  if (max_count <= 0) return "";
  auto units = ToUtf16(text);
  // Text that ToUtf16 does not convert is cut by bytes instead of units.
  if (!units) return text.substr(0, static_cast<std::size_t>(max_count - 1));
  if (units->size() <= static_cast<std::size_t>(max_count - 1)) return text;
  // With max_count 8 a 17-unit title keeps its first 7 units.
  units->resize(static_cast<std::size_t>(max_count - 1));
  return FromUtf16(*units);
}

// The _NET_WM_ICON form of a set of images: width, height and pixels of each.
std::vector<unsigned long> IconProperty(const std::vector<const IconImage*>& images) {
  // Items are unsigned long because Xlib takes format-32 data as longs, even where a long has 64
  // bits. A 16 by 16 image becomes 2 + 256 = 258 items.
  std::vector<unsigned long> out;
  for (const IconImage* image : images) {
    out.push_back(image->width);
    out.push_back(image->height);
    out.insert(out.end(), image->pixels.begin(), image->pixels.end());
  }
  return out;
}

class XWindowsUi final : public WindowsUi {
 public:
  // An empty name means $DISPLAY.
  explicit XWindowsUi(std::string display_name) : display_name_(std::move(display_name)) {}
  ~XWindowsUi() override {
    // display_ stays null when no call ever connected.
    if (display_) XCloseDisplay(display_);
  }

  Result<> EnumWindows(const std::function<bool(WindowHandle)>& visit) override {
    std::vector<WindowHandle> windows;
    {
      std::lock_guard lock(mu_);
      KV_TRY(Connect());
      // A snapshot: a window that closes during the visits is still passed to the callback, and
      // calls on it then fail with ERROR_INVALID_WINDOW_HANDLE.
      windows = TopLevelWindowsLocked();
    }
    // The callback runs without the lock, so that it may call back into the UI.
    for (WindowHandle w : windows) {
      if (!visit(w)) break;
    }
    return {};
  }

  Result<std::string> GetWindowText(WindowHandle window, int max_count) override {
    std::lock_guard lock(mu_);
    KV_TRY(Connect());
    std::string title;
    // A name stored with a type other than UTF8_STRING comes back empty here and so leads to the
    // WM_NAME branch, just as a missing one does.
    auto net_name = PropertyLocked(window, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8);
    if (!net_name) return net_name.error();
    if (!net_name->empty()) {
      title.assign(reinterpret_cast<const char*>(net_name->data()), net_name->size());
    } else {
      XTextProperty prop{};
      last_x_error = 0;
      Status ok = XGetWMName(display_, static_cast<Window>(window), &prop);
      XSync(display_, False);
      if (last_x_error != 0) return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "GetWindowText");
      if (ok && prop.value != nullptr) {
        char** list = nullptr;
        int count = 0;
        // A negative result is a failure, while a positive one counts characters that could not be
        // converted. Accepting everything from Success (0) up keeps a partly converted title.
        if (Xutf8TextPropertyToTextList(display_, &prop, &list, &count) >= Success && list) {
          if (count > 0 && list[0]) title = list[0];
          XFreeStringList(list);
        }
        XFree(prop.value);
      }
    }
    return CutToUnits(title, max_count);
  }

  Result<std::string> GetClassName(WindowHandle window, int max_count) override {
    std::lock_guard lock(mu_);
    KV_TRY(Connect());
    XClassHint hint{};
    last_x_error = 0;
    Status ok = XGetClassHint(display_, static_cast<Window>(window), &hint);
    XSync(display_, False);
    std::string name;
    if (ok) {
      if (hint.res_class) name = hint.res_class;
      // XGetClassHint allocates both strings, and they are freed before the error check so that
      // the early return does not leak them.
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (last_x_error != 0) return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "GetClassName");
    return CutToUnits(name, max_count);
  }

  Result<std::uint32_t> GetWindowThreadProcessId(WindowHandle window) override {
    std::lock_guard lock(mu_);
    KV_TRY(Connect());
    auto pid = PropertyLocked(window, Intern("_NET_WM_PID"), XA_CARDINAL, 32);
    if (!pid) return pid.error();
    // A window that names no owner is not an error: the property is empty and the answer is 0.
    if (pid->size() < sizeof(long)) return 0u;
    long value = 0;
    std::memcpy(&value, pid->data(), sizeof value);
    return static_cast<std::uint32_t>(value);
  }

  Result<> ShowWindow(WindowHandle window, int command) override {
    std::lock_guard lock(mu_);
    KV_TRY(Connect());
    last_x_error = 0;
    // WindowHandle is the X window ID itself, only widened to 64 bits, so a cast is all that is
    // needed.
    const auto w = static_cast<Window>(window);
    switch (command) {
      case SW_HIDE:
        XUnmapWindow(display_, w);
        break;
      case SW_MINIMIZE:
        XIconifyWindow(display_, w, DefaultScreen(display_));
        break;
      case SW_SHOW:
      case SW_RESTORE:
        XMapRaised(display_, w);
        break;
      default:
        // Returns before any request is sent, so an unknown command leaves the window as it was.
        return Win32Error(ERROR_INVALID_PARAMETER, "ShowWindow");
    }
    XSync(display_, False);
    if (last_x_error != 0) return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "ShowWindow");
    return {};
  }

  Result<> SetForegroundWindow(WindowHandle window) override {
    std::lock_guard lock(mu_);
    KV_TRY(Connect());
    last_x_error = 0;
    const auto w = static_cast<Window>(window);
    const Window root = DefaultRootWindow(display_);
    // A window manager that follows EWMH keeps this property on the root window, so its presence
    // decides between asking the manager and acting directly.
    auto wm = PropertyLocked(root, Intern("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32);
    if (wm && !wm->empty()) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = Intern("_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      // As a pager would ask (2): a window manager honours it without the focus
      // stealing rules it applies to applications, as the user asked for the window.
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      // The message goes to the root window, where the manager listens with these masks; the
      // window to activate is named inside the event. Success here means that the request was
      // sent, not that the manager has acted on it.
      XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XWindowAttributes attributes{};
      // Asked first because a window that is gone has to fail here, and because the map state
      // decides about the focus below.
      if (!XGetWindowAttributes(display_, w, &attributes)) {
        XSync(display_, False);
        return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "SetForegroundWindow");
      }
      XRaiseWindow(display_, w);
      // The X server answers a focus request for a window that is not viewable with an error,
      // which would make the whole call fail. Such a window is only raised.
      if (attributes.map_state == IsViewable)
        XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    }
    XSync(display_, False);
    if (last_x_error != 0) return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "SetForegroundWindow");
    return {};
  }

  Result<ExtractedIcons> ExtractIconEx(const std::string& path) override {
    // The files are read without the lock and without Connect(), so slow disk access does not hold
    // up window calls and no display is needed.
    auto file = ReadWholeFile(path);
    if (!file) return file.error();
    std::vector<IconImage> images = internal::ReadIconFile(*file);
    if (images.empty()) {
      // A program's icon lives in the icon file beside it.
      if (auto beside = ReadWholeFile(path + ".ico")) images = internal::ReadIconFile(*beside);
    }
    ExtractedIcons out;
    // Both searches run over the same images, so a file with a single 48-pixel image gives two
    // handles with equal pixels. Each handle still has to be destroyed on its own.
    auto small = internal::NearestIcon(images, 16);
    auto large = internal::NearestIcon(images, 32);
    if (!small || !large) return out;
    std::lock_guard lock(mu_);
    out.count = 1;
    // The counter only grows, so a destroyed handle is not given out again. The first extraction
    // gives 65537 for small and 65538 for large.
    out.small = next_icon_++;
    icons_[out.small] = std::move(*small);
    out.large = next_icon_++;
    icons_[out.large] = std::move(*large);
    return out;
  }

  Result<> DestroyIcon(IconHandle icon) override {
    std::lock_guard lock(mu_);
    // Handle 0 and a handle destroyed before are not in the table and fail alike. The property
    // already written to a window is left untouched.
    if (icons_.erase(icon) == 0) return Win32Error(ERROR_INVALID_HANDLE, "DestroyIcon");
    return {};
  }

  Result<std::uintptr_t> SendMessageTimeout(WindowHandle window, std::uint32_t message,
                                            std::uintptr_t wparam, std::uintptr_t lparam,
                                            std::uint32_t, std::uint32_t) override {
    if (message != WM_GETICON && message != WM_SETICON) {
      return Win32Error(ERROR_INVALID_FUNCTION, "SendMessageTimeout");
    }
    std::lock_guard lock(mu_);
    KV_TRY(Connect());
    // Any wparam other than ICON_SMALL selects the big icon.
    const bool big = wparam != ICON_SMALL;
    // Read before set_icons_ is touched, so a window that is gone fails without leaving a record
    // behind.
    auto current = PropertyLocked(window, Intern("_NET_WM_ICON"), XA_CARDINAL, 32);
    if (!current) return current.error();
    SetIcons& set = set_icons_[window];
    // Xlib hands format-32 items back as sign-extended longs: compare 32-bit values.
    std::vector<std::uint32_t> now_values(current->size() / sizeof(long));
    for (std::size_t i = 0; i < now_values.size(); ++i) {
      long v = 0;
      std::memcpy(&v, current->data() + i * sizeof(long), sizeof v);
      now_values[i] = static_cast<std::uint32_t>(v);
    }
    std::vector<std::uint32_t> written_values(set.written.begin(), set.written.end());
    // Without the empty check, a window that has no icon property and was given none would count
    // as a match.
    const bool same = !set.written.empty() && now_values == written_values;
    const IconHandle ours = big ? set.big : set.small;
    if (message == WM_GETICON) return same ? ours : 0;
    // WM_SETICON answers the icon it replaces.
    const std::uintptr_t previous = same ? ours : 0;
    // An lparam that is not a live handle clears this kind, as 0 does.
    auto icon = icons_.find(lparam);
    (big ? set.big : set.small) = icon == icons_.end() ? 0 : lparam;
    std::vector<const IconImage*> images;
    // The property holds both kinds together, so setting one rewrites the other from icons_ as
    // well. A kind whose icon has been destroyed since then drops out of the property, so callers
    // keep both icons alive while they set either.
    for (IconHandle h : {set.small, set.big}) {
      auto it = icons_.find(h);
      if (it != icons_.end()) images.push_back(&it->second);
    }
    // Small comes first: images of 16 and 32 pixels give 258 + 1026 = 1284 items.
    set.written = IconProperty(images);
    last_x_error = 0;
    // No live icon is left for either kind, so the property is removed instead of being written
    // empty.
    if (set.written.empty()) {
      XDeleteProperty(display_, static_cast<Window>(window), Intern("_NET_WM_ICON"));
    } else {
      XChangeProperty(display_, static_cast<Window>(window), Intern("_NET_WM_ICON"), XA_CARDINAL,
                      32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(set.written.data()),
                      static_cast<int>(set.written.size()));
    }
    XSync(display_, False);
    if (last_x_error != 0) {
      // The record was changed before the write was confirmed, so it is dropped and later calls do
      // not trust it. The reference `set` is dead from here on.
      set_icons_.erase(window);
      return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "SendMessageTimeout");
    }
    return previous;
  }

 private:
  // The icons that WM_SETICON gave a window and the property written for them.
  struct SetIcons {
    IconHandle small = 0;
    IconHandle big = 0;
    // Compared with the window's present property to tell whether another program has replaced the
    // icons since.
    std::vector<unsigned long> written;
  };

  // Needs mu_.
  Result<> Connect() {
    // One connection serves the object until its destructor closes it.
    if (display_) return {};
    static std::once_flag threads;
    // XInitThreads has to run before the process's other Xlib calls, so the flag is static and
    // shared by all instances.
    std::call_once(threads, [] { XInitThreads(); });
    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!display_) return Win32Error(ERROR_INVALID_HANDLE, "no X display");
    // Xlib keeps one error handler per process, so every instance that connects installs the same
    // one.
    XSetErrorHandler(RecordXError);
    return {};
  }

  // Needs mu_.
  ::Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

  // The raw bytes of property `property` of `window` (format 32 items as longs), empty
  // when it is absent or of another type. Needs mu_.
  Result<std::vector<std::uint8_t>> PropertyLocked(WindowHandle window, ::Atom property,
                                                   ::Atom type, int format) {
    ::Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    last_x_error = 0;
    // The length counts 32-bit units, so up to 64 MiB are read in one request. False leaves the
    // property on the window.
    int r = XGetWindowProperty(display_, static_cast<Window>(window), property, 0, 1 << 24, False,
                               type, &actual_type, &actual_format, &items, &after, &data);
    XSync(display_, False);
    std::vector<std::uint8_t> out;
    // For a property of another type Xlib reports the real type and hands over no items, so a
    // mismatch is treated as absent, not as an error.
    if (r == Success && data != nullptr && actual_type == type && actual_format == format) {
      // Format 32 takes 8 bytes per item where long has 64 bits; format 8 takes one.
      const std::size_t unit = format == 32 ? sizeof(long) : format / 8;
      out.assign(data, data + items * unit);
    }
    // Xlib can allocate a buffer even for zero items, so this does not depend on the check above.
    if (data) XFree(data);
    if (r != Success || last_x_error != 0) {
      return Win32Error(ERROR_INVALID_WINDOW_HANDLE, "GetWindowProperty");
    }
    return out;
  }

  // Needs mu_.
  std::vector<WindowHandle> TopLevelWindowsLocked() {
    std::vector<WindowHandle> out;
    const Window root = DefaultRootWindow(display_);
    auto stacking = PropertyLocked(root, Intern("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32);
    if (stacking && !stacking->empty()) {
      // The bound lets only whole longs be read.
      for (std::size_t i = 0; i + sizeof(long) <= stacking->size(); i += sizeof(long)) {
        long w = 0;
        std::memcpy(&w, stacking->data() + i, sizeof w);
        out.push_back(static_cast<WindowHandle>(w));
      }
    } else {
      Window root_back = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      // Without a manager's list these are all direct children of the root, mapped or not.
      if (XQueryTree(display_, root, &root_back, &parent, &children, &count) && children) {
        out.assign(children, children + count);
      }
      if (children) XFree(children);
    }
    // Both lists run bottom to top.
    std::reverse(out.begin(), out.end());
    return out;
  }

  const std::string display_name_;
  std::mutex mu_;  // Guards the display connection and the tables below.
  Display* display_ = nullptr;
  std::map<IconHandle, IconImage> icons_;
  // Starts above 0, which means no icon.
  IconHandle next_icon_ = 0x10001;
  std::map<WindowHandle, SetIcons> set_icons_;
};

}  // namespace

WindowsUi& LocalWindowsUi() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit. The
  // display is not opened here but by the first window call.
  static auto* ui = new XWindowsUi("");
  return *ui;
}

std::unique_ptr<WindowsUi> NewXWindowsUi(std::string display_name) {
  // Each object has its own connection and tables, so an icon handle from one is unknown to
  // another.
  return std::make_unique<XWindowsUi>(std::move(display_name));
}

}  // namespace kv::platform
