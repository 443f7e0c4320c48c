/*
 * Checks that the active-window calls fail quietly without a display and that they work against a
 * private Xvfb server. The calls find their server through DISPLAY, so each test sets that
 * process-wide variable first. No window manager runs here, so the second test writes the root
 * window's property itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/platform/ui/dialogs_linux_internal.h"

// Xlib last: it defines macros (Status, Bool, None) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace kv::platform::internal {
namespace {

// Sets or clears DISPLAY for one test and puts the old value back.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::optional<std::string>& value) {
    // Copied because the setenv or unsetenv below may invalidate getenv's pointer.
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value) {
      ::setenv("DISPLAY", value->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplay() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  // Empty when DISPLAY was unset, so that the destructor unsets it again instead of leaving an
  // empty string.
  std::optional<std::string> old_;
};

TEST(X11WindowTest, NoDisplay) {
  ScopedDisplay none(std::nullopt);
  EXPECT_EQ(ActiveX11Window(), 0u);
  EXPECT_FALSE(ActivateX11Window(0x1234));
  EXPECT_FALSE(ActivateX11Window(0));
}

// A private X server (Xvfb) on a free display for one test.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),    const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),  nullptr};
    int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    // Xvfb writes its display number and a newline once it accepts clients: "99\n" becomes ":99".
    // If it exits first, the read meets end of file, since the parent closed its own write end,
    // and display_ stays empty.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

TEST(X11WindowTest, ReadsAndRequestsTheActiveWindow) {
  XServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  // Declared after server, so DISPLAY is put back before the server is stopped.
  ScopedDisplay display(server.display());
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Without a window manager nothing is active yet.
  XSync(d, False);
  EXPECT_EQ(ActiveX11Window(), 0u);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Xlib takes format 32 data as an array of longs, and a Window is an unsigned long.
  XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
  // The calls under test open their own connection, so the property must have reached the server
  // by then.
  XSync(d, False);
  EXPECT_EQ(ActiveX11Window(), static_cast<WindowHandle>(w));
  EXPECT_TRUE(ActivateX11Window(w));
  // No window has this id, so the attribute query fails and no request is sent.
  EXPECT_FALSE(ActivateX11Window(w + 1000));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kv::platform::internal
