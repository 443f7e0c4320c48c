/*
 * Pins the two parts of the single-instance rule: who gets the mutex handle, and which window a
 * later start raises.
 */
#include "cmd/helm/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/ui/testing/fake_windows_ui.h"

namespace kv::helm {
namespace {

using ::testing::ElementsAre;

TEST(UIMutex, TheFirstInstanceHoldsItUntilItEnds) {
  platform::testing::TempDir dir;
  auto mutexes = platform::NewNamedMutexes(dir.Join("locks"));
  auto first = acquireUIMutex(*mutexes, kUIMutexName);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  auto second = acquireUIMutex(*mutexes, kUIMutexName);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  // Destroying the handle gives up the name, so the third call creates it anew and gets a handle
  // again.
  first->reset();
  auto again = acquireUIMutex(*mutexes, kUIMutexName);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, nullptr);

  // This name comes back as an error, unlike the null handle that reports a mutex held elsewhere.
  auto bad = acquireUIMutex(*mutexes, "Global\\Kelvora.Helm.UI");
  EXPECT_FALSE(bad);
}

TEST(ActivateWindow, RestoresAndRaisesTheAppWindowOnly) {
  platform::testing::FakeWindowsUi windows;
  // The title begins with kAppName too, so a match on that prefix alone would raise window 5.
  windows.AddWindow({.handle = 5, .title = "Kelvora Setup"});
  windows.AddWindow({.handle = 7, .title = "Kelvora v2610.019"});
  windows.AddWindow({.handle = 9, .title = "Kelvora v2610.019"});
  activateKelvoraWindow(windows);
  EXPECT_THAT(windows.calls(), ElementsAre("ShowWindow 7 9", "SetForegroundWindow 7"));

  platform::testing::FakeWindowsUi none;
  none.AddWindow({.handle = 5, .title = "Kelvora Setup"});
  activateKelvoraWindow(none);
  EXPECT_TRUE(none.calls().empty());
}

}  // namespace
}  // namespace kv::helm
