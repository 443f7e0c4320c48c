/*
 * Runs WalkTree over small temporary trees and compares what the visitor saw. The first test pins
 * the order of entries, the skipping of a folder and the treatment of a link; the second pins how
 * errors reach the visitor and how its own error ends the walk.
 */
#include "internal/retention/tree_walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/repository/generation_testing.h"

namespace kv::retention {
namespace {

using repository::testing::WriteText;

TEST(WalkTreeTest, NameOrderFoldersFirstLinksNotFollowed) {
  kv::testing::TempDir dir;
  // Lies outside the walked tree, so "hidden" could turn up in `seen` only if the link were
  // followed.
  kv::testing::TempDir outside;
  const std::string root = dir.path() + "/t";
  WriteText(outside.path() + "/hidden", "x");
  WriteText(root + "/b/2", "22");
  WriteText(root + "/b/1", "1");
  WriteText(root + "/a", "");
  WriteText(root + "/B", "");
  WriteText(root + "/skip/x", "");
  std::filesystem::create_directory_symlink(outside.path(), root + "/link");

  std::vector<std::string> seen;
  auto walked = WalkTree(root, [&](const WalkEntry& e, const Error* err) -> Result<WalkStep> {
    EXPECT_EQ(err, nullptr);
    // A folder's size depends on the file system, so it is multiplied by zero to keep the expected
    // text fixed.
    seen.push_back(e.Path.substr(dir.path().size()) + (e.IsFolder ? "/" : "") + " " +
                   std::to_string(e.Size * !e.IsFolder));
    return e.Name == "skip" ? WalkStep::kSkipFolder : WalkStep::kContinue;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  // "B" comes before "a" because names sort by byte value (0x42 before 0x61). "skip" itself is
  // listed, but not the "x" inside it.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/t/ 0", "/t/B 0", "/t/a 0", "/t/b/ 0", "/t/b/1 1", "/t/b/2 2",
                      // The link itself, as long as its target's name.
                      "/t/link " + std::to_string(outside.path().size()), "/t/skip/ 0"}));
}

TEST(WalkTreeTest, ErrorsGoToTheVisitor) {
  kv::testing::TempDir dir;
  int calls = 0;
  // A missing root is reported to the visitor, which may pass it over...
  auto passed = WalkTree(dir.path() + "/missing",
                         [&](const WalkEntry& e, const Error* err) -> Result<WalkStep> {
                           ++calls;
                           EXPECT_EQ(e.Name, "missing");
                           EXPECT_TRUE(err != nullptr && IsNotFound(*err));
                           return WalkStep::kContinue;
                         });
  EXPECT_TRUE(passed.has_value());
  EXPECT_EQ(calls, 1);

  // ...or end the walk with it; so does an error the visitor makes of its own.
  static constexpr Sentinel kStop{"stop"};
  WriteText(dir.path() + "/a", "");
  WriteText(dir.path() + "/b", "");
  std::vector<std::string> names;
  auto stopped = WalkTree(dir.path(), [&](const WalkEntry& e, const Error*) -> Result<WalkStep> {
    names.push_back(e.Name);
    if (e.Name == "a") return Error(kStop);
    return WalkStep::kContinue;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kStop));
  // The two names are the root's own and "a"; the error returned at "a" ends the walk before "b"
  // is visited.
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
}  // namespace kv::retention
