/*
 * Checks the functions that turn a restore request into a plan, with no host or repository on
 * disk. Catalog cases build rows in memory, select from them with collectRestorePicks and hand the
 * picks to catalogRestorePlan. Image cases walk an in-memory volume with resolveImageItems and
 * pass the items to imageRestorePlan. The planned paths are compared in order, and refusals by
 * their message.
 */
#include "internal/spyglass/api/restore_plan.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/spyglass/api/test_volume.h"
#include "internal/spyglass/transfer/errors.h"

namespace kv::spyglass::api {
namespace {

// Mode, attributes and time are set to values other than zero, so a plan that fails to carry them
// over from the row can be told from one that does.
repository::FileEntry Row(std::string path, std::int64_t size = 1,
                          std::string_view kind = repository::kVersionSingleObject) {
  repository::FileEntry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Mode = 0644;
  e.VersionType = std::string(kind);
  e.Attributes = 0x20;
  e.ModifiedAt = Time::FromUnix(1700000000);
  return e;
}

// A folder gets a trailing "/", so a single list comparison covers order, path and the directory
// flag.
std::vector<std::string> Paths(const transfer::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& i : plan.Items) out.push_back(i.Path + (i.Directory ? "/" : ""));
  return out;
}

TEST(RestorePlan, ConflictValues) {
  for (const char* ok : {"", "error", "skip", "rename", "overwrite"}) {
    EXPECT_TRUE(normalizeConflict(ok).has_value()) << ok;
  }
  // The match is exact: neither case nor surrounding blanks are forgiven.
  for (const char* bad : {"Skip", "replace", " skip"}) {
    auto r = normalizeConflict(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), kInvalidConflict);
  }
}

TEST(RestorePlan, PathListCleansAndDropsRepeats) {
  // The list is read before the single path. "a\b" gives "a/b" and "c/./d" gives "c/d"; "..",
  // "x/../.." and "" come out empty and are dropped; "c/d" and the trimmed " /a/b " are repeats.
  EXPECT_EQ(restorePathList(" /a/b ", {"a\\b", "c/./d", "..", "x/../..", "", "c/d"}),
            (std::vector<std::string>{"a/b", "c/d"}));
}

TEST(RestorePlan, FolderRequestMapsBelowItsLastElement) {
  const std::vector<repository::FileEntry> rows = {
      Row("Users/alice/Documents", 0, repository::kVersionMetadataOnly),
      Row("Users/alice/Documents/a", 0, repository::kVersionMetadataOnly),
      Row("Users/alice/Documents/a/b.txt", 5),
      Row("Users/alice/DocumentsOld/c.txt", 7),
  };
  // The second request lies inside the first, so two rows match both. Each is kept once, for the
  // first request, and lands at "Documents/a/" instead of "a/". "DocumentsOld" shares the leading
  // text but not the "/" after it, so it is not selected.
  auto picks = collectRestorePicks(rows, {"Users/alice/Documents", "Users/alice/Documents/a"});
  auto plan = catalogRestorePlan(picks, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(Paths(*plan),
            (std::vector<std::string>{"Documents/", "Documents/a/", "Documents/a/b.txt"}));
  EXPECT_EQ(plan->Items[2].Size, 5);
  EXPECT_EQ(plan->Items[2].Mode, 0644u);
  EXPECT_EQ(plan->Items[2].Attributes, 0x20u);
}

TEST(RestorePlan, CatalogPlanRefusals) {
  struct Case {
    const char* name;
    std::vector<repository::FileEntry> rows;
    std::vector<std::string> paths;
    bool exact;
    std::string error;
  };
  // Two files requested by their own paths both land at "x.txt" and collide. A partition image is
  // refused whether it is requested itself or reached through a folder above it. Without picks the
  // plan is empty, which the plan check refuses.
  const std::vector<Case> cases = {
      {"same name from two folders",
       {Row("A/x.txt"), Row("B/x.txt")},
       {"A/x.txt", "B/x.txt"},
       false,
       transfer::ErrDuplicateDestination.text},
      {"partition image row",
       {Row("@partition/d0/p2", 100, repository::kVersionPartitionImage)},
       {"@partition/d0/p2"},
       false,
       kPartitionRowRefused},
      {"folder above partition images",
       {Row("@partition/d0/p2", 100, repository::kVersionPartitionImage)},
       {"@partition"},
       false,
       kPartitionRowRefused},
      {"exact with two rows",
       {Row("A/x.txt"), Row("A/y.txt")},
       {"A"},
       true,
       transfer::ErrInvalidPlan.text},
      {"nothing picked", {Row("A/x.txt")}, {"B"}, false, transfer::ErrInvalidPlan.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = catalogRestorePlan(collectRestorePicks(c.rows, c.paths), c.exact);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

TEST(RestorePlan, ExactModeTakesTheFileName) {
  auto plan = catalogRestorePlan(collectRestorePicks({Row("A/b/x.txt", 3)}, {"A/b/x.txt"}), true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Paths(*plan), (std::vector<std::string>{"x.txt"}));
}

TEST(RestorePlan, RestoreDestinationStaysBelow) {
  EXPECT_EQ(restoreDestination("a/b", "a/b"), "b");
  EXPECT_EQ(restoreDestination("a/b", "a/b/c/d"), "b/c/d");
  // A shared text prefix is not enough: the entry must continue with "/" after "a/b".
  EXPECT_EQ(restoreDestination("a/b", "a/bc"), "");
  // Below "b" this would be "b/../../x", which climbs to "../x", so the result is empty.
  EXPECT_EQ(restoreDestination("a/b", "a/b/../../x"), "");
}

TEST(RestorePlan, ImagePaths) {
  // Each of these cleans to the volume root or climbs above it; "a/../.." ends at "..".
  for (const char* bad : {"/", "", " ", ".", "..", "../x", "a/../.."}) {
    auto r = cleanImagePath(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), kInvalidImagePath);
  }
  EXPECT_EQ(cleanImagePath(" \\Users\\bob\\ ").value(), "Users/bob");
  EXPECT_EQ(pathBase("a/b/"), "b");
  EXPECT_EQ(imageRestorePath("", "Users/bob", "Users/bob/x/y.txt").value(), "bob/x/y.txt");
  auto outside = imageRestorePath("", "Users/bob", "Users/alice/y.txt");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), kImagePathEscapes);
}

using testing::MemoryVolume;
using testing::SampleVolume;

TEST(RestorePlan, ImageFolderComesFirstThenDepthFirst) {
  MemoryVolume v = SampleVolume();
  auto items = resolveImageItems(v, "Docs");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  auto plan = imageRestorePlan(*items, "Docs", false);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The listing gives folders first, so Sub and its content come before desktop.ini.
  EXPECT_EQ(Paths(*plan),
            (std::vector<std::string>{"Docs/", "Docs/Sub/", "Docs/Sub/z.txt", "Docs/desktop.ini"}));
  // A volume describes only the entries inside a folder, so the requested folder itself carries no
  // size or time.
  EXPECT_EQ(plan->Items[0].Size, 0);
  EXPECT_TRUE(plan->Items[0].ModifiedAt.IsZero());
  for (const auto& item : plan->Items) {
    // 384 is 0600 in octal (6 * 64).
    EXPECT_EQ(item.Mode, 384u);
    EXPECT_EQ(item.Attributes, 0u);
  }
}

TEST(RestorePlan, ImageFileAndMissingPath) {
  MemoryVolume v = SampleVolume();
  auto file = resolveImageItems(v, "Docs/Sub/z.txt");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ((*file)[0].size, 2);
  auto exact = imageRestorePlan(*file, "Docs/Sub/z.txt", true);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Items[0].Path, "z.txt");
  // Neither a file nor a folder: the listing's error is what comes back.
  auto missing = resolveImageItems(v, "Nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "file does not exist");
}

TEST(RestorePlan, PreflightSummary) {
  transfer::Plan plan;
  plan.Items = {{"d", 0, true, 0, {}, 0}, {"d/a", 3, false, 0, {}, 0}, {"d/b", 4, false, 0, {}, 0}};
  OrderedJson j = stagedPreflight(plan, "TOKEN");
  // Compared as text, so key order counts too. Bytes are 3 + 4 = 7, and the folder is not counted
  // among the files.
  EXPECT_EQ(JsonCompact(j), R"({"bytes":7,"directories":1,"files":2,"plan":)" +
                                JsonCompact(transfer::PlanJson(plan)) +
                                R"(,"restore_token":"TOKEN","staged_restore":true})");
}

}  // namespace
}  // namespace kv::spyglass::api
