/*
 * Compares ProgressLine with whole expected strings, from empty fields to values wider than their
 * column.
 */
#include "cmd/anvil/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::anvil {
namespace {

TEST(ProgressLineTest, Format) {
  struct Case {
    repository::BackupProgress progress;
    std::string want;
  };
  // In the first case "counting" has 8 characters and gets 4 blanks, then come a separator, 10
  // blanks for the empty step and another separator: 16 blanks before 0/0.
  const std::vector<Case> cases = {
      {{"counting", "", "", 0, 0}, "\rcounting                0/0 "},
      {{"backing_up", "reading", "C: (Windows)", 1, 2},
       "\rbacking_up   reading    1/2 C: (Windows)"},
      {{"idle", "", "完了", 2, 2}, "\ridle                    2/2 完了"},
      // Widths count characters, not bytes; longer values are not cut.
      {{"バックアップ", "書込み", "", 0, 1}, "\rバックアップ       書込み        0/1 "},
      {{"a_very_long_phase", "compressing", "x", 10, 100},
       "\ra_very_long_phase compressing 10/100 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ProgressLine(c.progress), c.want);
  }
}

}  // namespace
}  // namespace kv::anvil
