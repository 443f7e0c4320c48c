/*
 * Checks which names safeRepositoryChild accepts and what path it builds from them. One test runs
 * a table of roots and components through it, expecting either an exact path or a refusal; the
 * other covers a root given relative to the working directory.
 */
#include "internal/retention/safe_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kv::retention {
namespace {

TEST(SafeRepositoryChildTest, JoinsPlainComponentsOnly) {
  // A null `kind` marks a case that must succeed, and only then is `want` compared, so refused
  // cases leave it empty.
  struct Case {
    std::string root;
    std::vector<std::string_view> components;
    std::string want;      // When ok.
    const Sentinel* kind;  // When refused.
  };
  const std::vector<Case> cases = {
      {"/repo",
       {"machines", "m1", "generations", "g1"},
       "/repo/machines/m1/generations/g1",
       nullptr},
      {"/repo/", {"objects"}, "/repo/objects", nullptr},
      {"/a/../repo", {".tmp"}, "/repo/.tmp", nullptr},
      {"/", {"objects"}, "/objects", nullptr},
      {"/repo", {}, "/repo", nullptr},
      {"/repo", {"a..b"}, "/repo/a..b", nullptr},
      {"/repo", {"1:"}, "/repo/1:", nullptr},  // Not a drive prefix: a name.
      {"/repo", {"machines", ""}, "", &ErrUnsafePathComponent},
      {"/repo", {"."}, "", &ErrUnsafePathComponent},
      {"/repo", {".."}, "", &ErrUnsafePathComponent},
      {"/repo", {"a/b"}, "", &ErrUnsafePathComponent},
      {"/repo", {"a\\b"}, "", &ErrUnsafePathComponent},
      {"/repo", {"a/"}, "", &ErrUnsafePathComponent},
      {"/repo", {"C:"}, "", &ErrUnsafePathComponent},
      {"/repo", {"c:x"}, "", &ErrUnsafePathComponent},
      {"/repo", {std::string_view("a\0b", 3)}, "", &ErrUnsafePathComponent},
  };
  for (const Case& c : cases) {
    // All cases run through the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(c.root + " " + std::to_string(c.components.size()));
    auto got = safeRepositoryChild(c.root, c.components);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().Is(*c.kind));
      // Comparing the whole message also pins that a refusal carries the bare sentinel text,
      // without the component added.
      EXPECT_EQ(got.error().message(), "unsafe repository path component");
    }
  }
}

TEST(SafeRepositoryChildTest, RelativeRootIsMadeAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  auto got = safeRepositoryChild("repo/./x", {"objects"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // At "/" the working directory already ends in a slash; keeping it would expect
  // "//repo/x/objects".
  EXPECT_EQ(*got, (cwd == "/" ? "" : cwd) + "/repo/x/objects");
}

}  // namespace
}  // namespace kv::retention
