/*
 * Runs FindProgramWindow against a fake desktop filled with titles in a chosen order, where a
 * result of 0 means no match. Separate tests cover a failing enumeration and the limit on title
 * length.
 */
#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"
#include "internal/platform/ui/testing/fake_windows_ui.h"
#include "internal/version/version.h"

namespace kv::version {
namespace {

using platform::testing::FakeWindowsUi;

TEST(FindProgramWindowTest, TitleIsTheNameOrTheNameAndVersion) {
  struct Case {
    std::vector<std::string> titles;  // in enumeration order, handles 1, 2, ...
    std::string name;
    platform::WindowHandle want;
  };
  // "Kelvora v" matches with nothing after the prefix, while another word, a longer name, a
  // different case or a leading space does not.
  const std::vector<Case> cases = {
      {{"Kelvora"}, "Kelvora", 1},
      {{"Kelvora v2610.019"}, "Kelvora", 1},
      {{"Kelvora v"}, "Kelvora", 1},
      {{"Kelvora Settings", "Kelvora2 v1", "kelvora v2610.019", " Kelvora"}, "Kelvora", 0},
      {{"Kelvora Settings", "Spyglass v2610.019", "Kelvora v2610.019"}, "Kelvora", 3},
      {{"Spyglass v2610.019", "Kelvora v2610.019"}, "Spyglass", 1},
      {{"Kelvora v1", "Kelvora v2"}, "Kelvora", 1},
      {{}, "Kelvora", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " among " + std::to_string(c.titles.size()));
    FakeWindowsUi ui;
    platform::WindowHandle h = 1;
    for (const std::string& t : c.titles) ui.AddWindow({.handle = h++, .title = t});
    EXPECT_EQ(FindProgramWindow(c.name, ui), c.want);
  }
}

TEST(FindProgramWindowTest, DesktopOutOfReachFindsNothing) {
  FakeWindowsUi ui;
  ui.AddWindow({.handle = 1, .title = "Kelvora"});
  // The window added above would match by title, so 0 here comes from the enumeration error alone.
  ui.SetEnumError(platform::Win32Error(platform::ERROR_INVALID_HANDLE));
  EXPECT_EQ(FindProgramWindow("Kelvora", ui), 0u);
}

TEST(FindProgramWindowTest, TitlesAreReadIntoFiveHundredTwelveUnits) {
  // A title whose name part lies beyond 511 units cannot match.
  FakeWindowsUi ui;
  ui.AddWindow({.handle = 1, .title = std::string(511, 'x') + "Kelvora"});
  // The name has 518 characters, but at most 511 of the title come back, so neither comparison can
  // succeed.
  EXPECT_EQ(FindProgramWindow(std::string(511, 'x') + "Kelvora", ui), 0u);
  // Cut to 511 characters, the title equals this name exactly.
  EXPECT_EQ(FindProgramWindow(std::string(511, 'x'), ui), 1u);
}

}  // namespace
}  // namespace kv::version
