/*
 * Pins the path and name rules with tables of inputs and expected results, plus one ordering check
 * for folder listings. Each path case runs through clean and checks either the returned text or
 * the error message.
 */
#include "internal/spyglass/diskimage/path_names.h"

#include <gtest/gtest.h>

namespace kv::spyglass::diskimage {
namespace {

TEST(CleanTest, Table) {
  struct Case {
    // A std::string, so that the NUL cases can be built with an explicit length; a plain literal
    // would be cut at its first NUL.
    std::string in;
    std::string want;  // empty: invalid
  } cases[] = {
      {"", "."},
      {"/", "."},
      {".", "."},
      {"\\", "."},
      {"  a/b  ", "a/b"},
      {"a\\b\\", "a/b"},
      {"a//b/./c", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"//a", "a"},
      {"/../a", ""},
      {"..", ""},
      {"../a", ""},
      {"a/../..", ""},
      {"..a", "..a"},
      {"a/...", "a/..."},
      {"//..", "."},
      // A NUL would cut a name short in the readers.
      {std::string("\0", 1), ""},
      {std::string("a\0", 2), ""},
      {std::string("a/\0/..", 5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.in + "'");
    auto got = clean(c.in);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error and needs one to be
      // there; a failure ends the whole test, skipping the remaining cases.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid filesystem path");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SkipImageEntryNameTest, Table) {
  struct Case {
    std::string name;
    bool skip;
  } cases[] = {
      {"file.txt", false},
      {"", true},
      {"  ", true},
      {std::string("\0\0", 2), true},
      {".", true},
      {"..", true},
      {" .. ", true},
      {"a:b", true},
      {"a/b", true},
      {"a\\b", true},
      {"$MFT", true},
      {" $x", true},
      {"x$", false},
      {"...", false},
      {std::string("\0$x", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(skipImageEntryName(c.name), c.skip) << "'" << c.name << "'";
}

TEST(SortImageEntriesTest, FoldersFirstThenLowerCasedName) {
  std::vector<Entry> entries{{"b.txt", "", 0, false, {}},
                             {"Zed", "", 0, true, {}},
                             {"A.txt", "", 0, false, {}},
                             {"alpha", "", 0, true, {}},
                             {"Ärger", "", 0, false, {}}};
  sortImageEntries(entries);
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  // "Zed" follows "alpha" only because case is ignored, and "Ärger" comes last because its first
  // UTF-8 byte is above every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "A.txt", "b.txt", "Ärger"}));
}

}  // namespace
}  // namespace kv::spyglass::diskimage
