/*
 * Checks the icon file reader on icon files built in memory, and the Linux WindowsUi first without
 * a display and then against a private Xvfb server. The server is started once for the suite and
 * picks its own display number, which it reports through a pipe; if that fails, the suite's tests
 * are skipped with the reason. Each display test holds its own X connection beside the one inside
 * the UI object. It creates windows and inspects results through that connection, so what the UI
 * does is judged from outside, as another program would see it. XSync after a change makes it
 * visible to the other connection.
 */
#include "internal/platform/ui/windows_ui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/ui/icon_file_linux.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv::platform {
namespace {

using kv::testing::TempDir;

// Low byte first, as icon files store their numbers: 0x0120 becomes 0x20, 0x01.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// An icon file with one square bitmap image per entry of `sizes`, at `bpp` bits;
// every pixel of an image of size s is 0xFF000000 | s (opaque), except that 24-bit
// images mark their top-left pixel transparent in the mask.
Bytes MakeIcon(const std::vector<std::uint32_t>& sizes, std::uint32_t bpp = 32) {
  std::vector<Bytes> images;
  for (std::uint32_t s : sizes) {
    Bytes img;
    // The header's own length: three 32-bit fields, two 16-bit ones and six zero fields make 12 +
    // 4 + 24 = 40 bytes.
    Put32(img, 40);
    Put32(img, s);
    // The height is doubled because it covers the colour rows and the mask rows below them.
    Put32(img, s * 2);
    Put16(img, 1);
    Put16(img, bpp);
    for (int i = 0; i < 6; ++i) Put32(img, 0);
    // Rows are padded to a multiple of 4 bytes. At 24 bits, 16 pixels are 384 bits, so 48 bytes;
    // 17 pixels are 408 bits and round up to 52.
    const std::size_t stride = ((s * bpp + 31) / 32) * 4;
    for (std::uint32_t y = 0; y < s; ++y) {
      Bytes row;
      for (std::uint32_t x = 0; x < s; ++x) {
        row.push_back(static_cast<std::uint8_t>(s));  // blue
        row.push_back(0);
        row.push_back(0);
        if (bpp == 32) row.push_back(0xFF);
      }
      row.resize(stride, 0);
      img.insert(img.end(), row.begin(), row.end());
    }
    // The mask has one bit per pixel with the same padding, so 16 pixels take 4 bytes.
    const std::size_t mask_stride = ((s + 31) / 32) * 4;
    for (std::uint32_t y = 0; y < s; ++y) {
      Bytes row(mask_stride, 0);
      // The mask bit is set at 32 bits too, where the tests still expect an opaque pixel: there
      // the alpha byte counts, not the mask.
      if (y == s - 1) row[0] = 0x80;  // bottom-up: the last row is the top one
      img.insert(img.end(), row.begin(), row.end());
    }
    images.push_back(std::move(img));
  }
  Bytes file;
  Put16(file, 0);
  Put16(file, 1);
  Put16(file, static_cast<std::uint32_t>(sizes.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image, so three images
  // start at 6 + 48 = 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Width and height have one byte each, so sizes have to stay below 256.
    file.push_back(static_cast<std::uint8_t>(sizes[i]));
    file.push_back(static_cast<std::uint8_t>(sizes[i]));
    file.push_back(0);
    file.push_back(0);
    Put16(file, 1);
    Put16(file, bpp);
    Put32(file, static_cast<std::uint32_t>(images[i].size()));
    Put32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // The images follow in the order of their entries, which the offsets computed above rely on.
  for (const Bytes& img : images) file.insert(file.end(), img.begin(), img.end());
  return file;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(IconFileTest, ReadsBitmapImagesAndPicksTheNearestSize) {
  auto images = internal::ReadIconFile(MakeIcon({48, 16, 32}));
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(internal::NearestIcon(images, 16)->width, 16u);
  EXPECT_EQ(internal::NearestIcon(images, 32)->width, 32u);
  // 48 and 32 are both 8 away from 40.
  EXPECT_EQ(internal::NearestIcon(images, 40)->width, 48u);  // a tie goes to the larger
  // Images keep the order of the file, so index 1 is the 16-pixel one.
  EXPECT_EQ(images[1].pixels.size(), 256u);
  EXPECT_EQ(images[1].pixels[0], 0xFF000010u);

  auto masked = internal::ReadIconFile(MakeIcon({16}, 24));
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_EQ(masked[0].pixels[0], 0x00000010u);  // transparent through the mask
  EXPECT_EQ(masked[0].pixels[1], 0xFF000010u);

  Bytes cut = MakeIcon({16});
  // The 10 bytes come off the end of the mask. The pixels are complete, but the image is still
  // refused.
  cut.resize(cut.size() - 10);
  EXPECT_TRUE(internal::ReadIconFile(cut).empty());
  EXPECT_TRUE(internal::ReadIconFile(AsBytes("\x7f"
                                             "ELF not an icon"))
                  .empty());
  EXPECT_FALSE(internal::NearestIcon({}, 16));
}

TEST(WindowsUiTest, WithoutADisplayWindowsFailAndIconFilesStillLoad) {
  TempDir dir;
  // Creating the object does not connect, so a display that nothing serves shows up only in the
  // first window call.
  auto ui = NewXWindowsUi(":65000");
  auto listed = ui->EnumWindows([](WindowHandle) { return true; });
  ASSERT_FALSE(listed);
  EXPECT_EQ(Win32CodeOf(listed.error()), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ui->GetWindowText(1, 512));

  // A program's icon is the icon file beside it.
  WriteFile(dir.Join("helm"), Bytes{0x7f, 'E', 'L', 'F'});
  // The program file holds no icon, so both handles below can only come from this one.
  WriteFile(dir.Join("helm.ico"), MakeIcon({16, 32}));
  auto icons = ui->ExtractIconEx(dir.Join("helm"));
  ASSERT_TRUE(icons) << icons.error().message();
  EXPECT_EQ(icons->count, 1u);
  EXPECT_NE(icons->small, 0u);
  EXPECT_NE(icons->large, 0u);
  EXPECT_NE(icons->small, icons->large);
  EXPECT_TRUE(ui->DestroyIcon(icons->small));
  EXPECT_EQ(Win32CodeOf(ui->DestroyIcon(icons->small).error()), ERROR_INVALID_HANDLE);

  // Neither an icon nor a file with ".ico" beside it: a success with count 0, unlike the missing
  // file below, which fails.
  WriteFile(dir.Join("plain"), Bytes{1, 2, 3});
  auto none = ui->ExtractIconEx(dir.Join("plain"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0u);
  EXPECT_FALSE(ui->ExtractIconEx(dir.Join("missing")));
}

// An Xvfb server on a free display for the tests of this suite.
class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* candidates[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
    const char* xvfb = nullptr;
    for (const char* c : candidates) {
      // There is no break, so the later path wins when both exist.
      if (access(c, X_OK) == 0) xvfb = c;
    }
    if (!xvfb) {
      skip_reason_ = "Xvfb is not installed";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      skip_reason_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      // With -displayfd the server chooses a free display and writes its number to descriptor 3,
      // so test runs side by side do not collide.
      execl(xvfb, "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24",
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a server that dies gives end of file at once instead of
    // using up the wait below.
    close(fds[1]);
    std::string number;
    pollfd p = {fds[0], POLLIN, 0};
    // The number may arrive in pieces, and only the newline shows that it is complete. Each wait
    // lasts at most 10 seconds.
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      skip_reason_ = "Xvfb did not start";
      return;
    }
    // "99\n" becomes ":99".
    display_name_ = ":" + number.substr(0, number.find('\n'));
  }

  static void TearDownTestSuite() {
    // The check also covers a failed fork, which leaves -1 here: kill with -1 would signal every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the server so that no zombie is left.
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can rely on an open
    // display_.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    // TearDown also runs after a skip, when display_ is still null.
    if (display_) XCloseDisplay(display_);
  }

  // A mapped top-level window with a UTF-8 title, a class and this process as owner.
  Window MakeWindow(const std::string& title, const char* res_class, bool net_name = true) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 40, 0, 0, 0);
    if (net_name) {
      XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    } else {
      // Sets only WM_NAME, which makes the UI take its fallback for the title.
      XStoreName(display_, w, title.c_str());
    }
    XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(res_class)};
    XSetClassHint(display_, w, &hint);
    // A long, because Xlib reads format-32 items as longs; a pid_t would be too short where long
    // has 64 bits.
    long pid = getpid();
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display_, w);
    // Waits until the server has handled everything, so the UI's own connection finds the window
    // complete.
    XSync(display_, False);
    return w;
  }

  std::vector<long> IconProperty(Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 20,
                           False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data) {
      const long* values = reinterpret_cast<const long*>(data);
      // Copied as longs because Xlib returns format-32 items that way; callers cast to 32 bits
      // before they compare pixels.
      out.assign(values, values + items);
    }
    if (data) XFree(data);
    return out;
  }

  static inline std::string skip_reason_;
  static inline std::string display_name_;
  static inline pid_t pid_ = 0;
  Display* display_ = nullptr;
};

TEST_F(XvfbTest, FindsWindowsByTitleAndClassAndOwner) {
  Window app = MakeWindow("Kelvora v2610.019 — 設定", "Chromium");
  // Created second and therefore stacked above the first, which the order checked below depends
  // on.
  Window other = MakeWindow("Other", "xterm", /*net_name=*/false);
  auto ui = NewXWindowsUi(display_name_);

  std::vector<WindowHandle> seen;
  ASSERT_TRUE(ui->EnumWindows([&](WindowHandle w) {
    seen.push_back(w);
    return true;
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], other);  // topmost first
  EXPECT_EQ(seen[1], app);

  EXPECT_EQ(*ui->GetWindowText(app, 512), "Kelvora v2610.019 — 設定");
  // A buffer of 8 units holds 7 and the terminator.
  EXPECT_EQ(*ui->GetWindowText(app, 8), "Kelvora");
  EXPECT_EQ(*ui->GetWindowText(other, 512), "Other");
  EXPECT_EQ(*ui->GetClassName(app, 256), "Chromium");
  EXPECT_EQ(*ui->GetWindowThreadProcessId(app), static_cast<std::uint32_t>(getpid()));

  // No window has this ID, so the failure comes from the X error that the server reports.
  auto gone = ui->GetWindowText(0x7ffffff, 512);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Win32CodeOf(gone.error()), ERROR_INVALID_WINDOW_HANDLE);

  // Without a window manager the window is raised and focused directly.
  ASSERT_TRUE(ui->ShowWindow(app, SW_HIDE));
  XWindowAttributes attributes{};
  // Read through the test's connection. ShowWindow has already waited for the server, so the new
  // state is there.
  XGetWindowAttributes(display_, app, &attributes);
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  // Has to come before SetForegroundWindow, which gives the focus only to a viewable window.
  ASSERT_TRUE(ui->ShowWindow(app, SW_RESTORE));
  ASSERT_TRUE(ui->SetForegroundWindow(app));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  EXPECT_EQ(focus, app);
}

TEST_F(XvfbTest, SetsAndReadsWindowIcons) {
  TempDir dir;
  WriteFile(dir.Join("app.ico"), MakeIcon({32, 16}));
  Window app = MakeWindow("Kelvora v2610.019", "Chromium");
  auto ui = NewXWindowsUi(display_name_);
  auto icons = ui->ExtractIconEx(dir.Join("app.ico"));
  ASSERT_TRUE(icons) << icons.error().message();
  ASSERT_EQ(icons->count, 1u);

  // Nothing has been written yet, so the answer is 0 and not a failure.
  EXPECT_EQ(*ui->SendMessageTimeout(app, WM_GETICON, ICON_SMALL, 0, SMTO_ABORTIFHUNG, 200), 0u);
  ASSERT_TRUE(
      ui->SendMessageTimeout(app, WM_SETICON, ICON_SMALL, icons->small, SMTO_ABORTIFHUNG, 200));
  // Setting the big icon rewrites the whole property; the small one read back below shows that it
  // was kept.
  ASSERT_TRUE(
      ui->SendMessageTimeout(app, WM_SETICON, ICON_BIG, icons->large, SMTO_ABORTIFHUNG, 200));
  EXPECT_EQ(*ui->SendMessageTimeout(app, WM_GETICON, ICON_SMALL, 0, SMTO_ABORTIFHUNG, 200),
            icons->small);
  EXPECT_EQ(*ui->SendMessageTimeout(app, WM_GETICON, ICON_BIG, 0, SMTO_ABORTIFHUNG, 200),
            icons->large);

  std::vector<long> property = IconProperty(app);
  // 258 items for the small image and 1026 for the large one, 1284 in all.
  ASSERT_EQ(property.size(), 2u + 16 * 16 + 2u + 32 * 32);
  EXPECT_EQ(property[0], 16);
  EXPECT_EQ(property[1], 16);
  EXPECT_EQ(static_cast<std::uint32_t>(property[2]), 0xFF000010u);
  // Index 258 is where the second image begins with its width; its first pixel follows two items
  // later.
  EXPECT_EQ(property[2 + 256], 32);
  EXPECT_EQ(static_cast<std::uint32_t>(property[2 + 256 + 2]), 0xFF000020u);

  // The window's own program replaces the icon: ours is no longer there.
  long tiny[] = {1, 1, 0x12345678};
  // Three items no longer match the 1284 that the UI wrote, so it stops answering with its own
  // handle.
  XChangeProperty(display_, app, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(tiny), 3);
  XSync(display_, False);
  EXPECT_EQ(*ui->SendMessageTimeout(app, WM_GETICON, ICON_SMALL, 0, SMTO_ABORTIFHUNG, 200), 0u);

  // Refused by its message number alone, although the window exists.
  auto other = ui->SendMessageTimeout(app, 0x10, 0, 0, SMTO_ABORTIFHUNG, 200);
  ASSERT_FALSE(other);
  EXPECT_EQ(Win32CodeOf(other.error()), ERROR_INVALID_FUNCTION);
  auto gone = ui->SendMessageTimeout(0x7ffffff, WM_GETICON, ICON_SMALL, 0, SMTO_ABORTIFHUNG, 200);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Win32CodeOf(gone.error()), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
}  // namespace kv::platform
