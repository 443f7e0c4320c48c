#include <mutex>

#include "internal/platform/ui/dialogs_linux_internal.h"

// Xlib last: it defines macros (Status, Bool, None) that other headers may use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kv::platform::internal {
namespace {

// Xlib reports protocol errors through one process-wide handler; the calls here
// check for errors with XSync, so errors are counted instead of ending the process.
std::mutex& XMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
int x_errors = 0;  // Guarded by XMutex().

int CountError(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

class DisplayConnection {
 public:
  DisplayConnection() : display_(XOpenDisplay(nullptr)) {}
  ~DisplayConnection() {
    if (display_) XCloseDisplay(display_);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

}  // namespace

WindowHandle ActiveX11Window() {
  std::lock_guard lock(XMutex());
  DisplayConnection conn;
  Display* d = conn.get();
  if (!d) return 0;
  auto old = XSetErrorHandler(CountError);
  x_errors = 0;
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  WindowHandle result = 0;
  if (active != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      if (type == XA_WINDOW && format == 32 && items == 1) {
        result = static_cast<WindowHandle>(*reinterpret_cast<unsigned long*>(data));
      }
      XFree(data);
    }
  }
  XSync(d, False);
  XSetErrorHandler(old);
  return x_errors == 0 ? result : 0;
}

bool ActivateX11Window(WindowHandle window) {
  if (window == 0) return false;
  std::lock_guard lock(XMutex());
  DisplayConnection conn;
  Display* d = conn.get();
  if (!d) return false;
  auto old = XSetErrorHandler(CountError);
  x_errors = 0;
  Window w = static_cast<Window>(window);
  XWindowAttributes attrs;
  bool exists = XGetWindowAttributes(d, w, &attrs) != 0;
  if (exists) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    // Source 2 (a pager): window managers let it through focus-stealing prevention.
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XMapRaised(d, w);
  }
  XSync(d, False);
  XSetErrorHandler(old);
  return exists && x_errors == 0;
}

}  // namespace kv::platform::internal
