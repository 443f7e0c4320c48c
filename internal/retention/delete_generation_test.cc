/*
 * Runs generation deletion against a real repository folder on disk and compares the set of files
 * before and after. The first test follows a successful deletion: the tombstone appears, the
 * listing drops the generation, and a repeat fails. The second feeds in malformed or unmatched
 * IDs, then takes away repository.json, and expects nothing to be created.
 */
#include "internal/retention/delete_generation.h"

#include <sys/stat.h>

#include "internal/retention/gc_testing.h"
#include "internal/retention/safe_path.h"

namespace kv::retention {
namespace {

using repository::testing::TestGenerationID;
using testing::GcRepository;
using testing::kMachineA;
using testing::kMachineB;

class DeleteGenerationTest : public ::testing::Test {
 protected:
  GcRepository r_;
};

TEST_F(DeleteGenerationTest, TombstoneHidesTheGenerationForGood) {
  const std::string folder = r_.AddGeneration(kMachineA, 1, {});
  r_.AddGeneration(kMachineA, 2, {});
  // Taken before the deletion, so the later comparison shows that the tombstone is the one file
  // added and that nothing was removed.
  const std::set<std::string> files_before = testing::FilesUnder(folder);

  ASSERT_TRUE(DeleteGeneration(r_.root(), kMachineA, TestGenerationID(1)).has_value());
  struct stat st;
  ASSERT_EQ(::stat(repository::TombstonePath(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::set<std::string> want = files_before;
  want.insert("tombstone");
  EXPECT_EQ(testing::FilesUnder(folder), want);

  // Generation 2 is there so that the listing has something left to show; an empty list would not
  // prove that just the deleted one was hidden.
  const repository::Reader reader = r_.ReaderFor(kMachineA);
  auto gens = reader.Generations(kMachineA);
  ASSERT_TRUE(gens.has_value());
  ASSERT_EQ(gens->size(), 1u);
  EXPECT_EQ((*gens)[0].Manifest.GenerationID, TestGenerationID(2));

  // A second deletion fails with the exclusive create's error and changes nothing.
  auto again = DeleteGeneration(r_.root(), kMachineA, TestGenerationID(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExist(again.error())) << again.error().message();
  EXPECT_EQ(testing::FilesUnder(folder), want);

  // An uncommitted generation can be deleted as well.
  const std::string uncommitted = r_.AddGeneration(kMachineA, 3, {}, /*commit=*/false);
  ASSERT_TRUE(DeleteGeneration(r_.root(), kMachineA, TestGenerationID(3)).has_value());
  EXPECT_TRUE(std::filesystem::exists(repository::TombstonePath(uncommitted)));
}

TEST_F(DeleteGenerationTest, Failures) {
  r_.AddGeneration(kMachineA, 1, {});
  const std::string gen = TestGenerationID(1);
  struct Case {
    std::string machine;
    std::string generation;
    const Sentinel* kind;  // Null: a system error, checked by `not_found`.
    bool not_found;
  };
  // The first eight rows must be refused for their form alone; the eighth packs a real folder path
  // into the machine ID. The last two are well formed but have no generation folder, so the create
  // itself fails.
  const std::vector<Case> cases = {
      {kMachineA, "..", &ErrUnsafePathComponent, false},
      {kMachineA, "a\\b", &ErrUnsafePathComponent, false},
      {kMachineA, "a/b", &ErrUnsafePathComponent, false},
      {kMachineA, "C:", &ErrUnsafePathComponent, false},
      {kMachineA, "", &ErrUnsafePathComponent, false},
      {kMachineA, ".", &ErrUnsafePathComponent, false},
      {"..", gen, &ErrUnsafePathComponent, false},
      {kMachineA + "/generations/" + gen, gen, &ErrUnsafePathComponent, false},
      {kMachineB, gen, nullptr, true},
      {kMachineA, TestGenerationID(9), nullptr, true},
  };
  const std::set<std::string> before = testing::FilesUnder(r_.root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine + " " + c.generation);
    auto got = DeleteGeneration(r_.root(), c.machine, c.generation);
    ASSERT_FALSE(got.has_value());
    if (c.kind != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().message();
      // The message is the sentinel's bare text, without the offending ID.
      EXPECT_EQ(got.error().message(), c.kind->text);
    }
    EXPECT_EQ(IsNotFound(got.error()), c.not_found) << got.error().message();
    EXPECT_EQ(testing::FilesUnder(r_.root()), before);
  }

  // Without a valid repository.json nothing is created.
  std::filesystem::remove(repository::InfoPath(r_.root()));
  // The generation's folder still exists, so a not-found error here points to repository.json.
  auto no_repo = DeleteGeneration(r_.root(), kMachineA, gen);
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_TRUE(IsNotFound(no_repo.error())) << no_repo.error().message();
  EXPECT_FALSE(std::filesystem::exists(
      repository::TombstonePath(repository::GenerationDir(r_.root(), kMachineA, gen))));
}

}  // namespace
}  // namespace kv::retention
