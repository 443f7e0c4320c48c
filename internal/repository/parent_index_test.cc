/*
 * Checks the parent index against a real catalog on disk: one test fills a generation with two
 * kinds of row, then asks for it with a padded, a blank and an unknown ID and with a wrong key.
 */
#include "internal/repository/parent_index.h"

#include <gtest/gtest.h>

#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

using testing::kMachineA;
using testing::MachineKey;
using testing::TestRepository;

// Everything but path and kind is fixed, so the row read back can be compared whole with a freshly
// made one.
FileEntry Row(const std::string& path, const std::string& kind) {
  FileEntry e;
  e.Path = path;
  e.Size = 4096;
  e.ModifiedAt = Time::FromUnix(1704164645);
  e.VersionType = kind;
  e.Chunks = {{0, std::string(64, 'a'), 4096, 0}};
  return e;
}

TEST(LoadParentFileIndex, PartitionImagesOfTheParentOnly) {
  TestRepository repo;
  const Bytes key = MachineKey();
  const Bytes object_key(32, 0x5a);
  const Manifest m = repo.ManifestOf(kMachineA, 0);
  const std::string folder = repo.AddGeneration(m, key);
  {
    // The block ends the inserter and the catalog handle before the index opens the same catalog.
    auto db = CreateCatalog(CatalogPath(folder), key);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto inserter = NewFileInserter(db->get());
    ASSERT_TRUE(inserter.has_value());
    ASSERT_TRUE(inserter->Insert(Row("@partition/d0/p2", "partition_image")).has_value());
    ASSERT_TRUE(inserter->Insert(Row("Users/a.txt", "chunk_list")).has_value());
    ASSERT_TRUE(inserter->Commit().has_value());
  }

  // The ID is padded with a space and a newline, which must not keep the generation from being
  // found.
  auto index =
      loadParentFileIndex(repo.root(), kMachineA, " " + m.GenerationID + "\n", object_key, key);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  ASSERT_TRUE(index->has_value());
  ASSERT_EQ((*index)->size(), 1u);
  EXPECT_EQ((*index)->at("@partition/d0/p2"), Row("@partition/d0/p2", "partition_image"));

  auto none = loadParentFileIndex(repo.root(), kMachineA, " \t", object_key, key);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An ID that names no generation is an error, unlike the blank ID above, which is a valid empty
  // answer.
  auto missing =
      loadParentFileIndex(repo.root(), kMachineA, testing::TestGenerationID(5), object_key, key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();

  auto wrong_key =
      loadParentFileIndex(repo.root(), kMachineA, m.GenerationID, object_key, MachineKey(9));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(wrong_key.error().Is(ErrMetadataAuthentication)) << wrong_key.error().message();
}

}  // namespace
}  // namespace kv::repository
