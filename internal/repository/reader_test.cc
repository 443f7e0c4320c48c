/*
 * Exercises how a Reader lists machines and finds generations, against a repository that each test
 * builds on disk. Tests add generations through the fixture's repository, choosing the manifest,
 * the metadata key, whether it is committed and sometimes the raw plaintext. They then read the
 * folder back through the strict Generations, the lenient ReadableGenerations and the single
 * lookup FindGeneration. The three are often checked on the same data, because one bad manifest
 * must fail the first, be counted by the second and give the third the same error.
 */
#include "internal/repository/reader.h"

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/repository/generation_testing.h"

namespace kv::repository {
namespace {

using testing::kMachineA;
using testing::kMachineB;
using testing::MachineKey;
using testing::TestGenerationID;
using testing::TestRepository;
using testing::WriteText;

// The whole error text expected when a reader with an empty metadata key meets a manifest. It is
// compared exactly, so a change of wording has to be made here too.
const char kLocked[] = "暗号化されたバックアップです。バックアップパスワードで解錠してください";

// Takes the IDs from the manifests, not from the folder names, and keeps the order, so comparing
// the result checks sorting as well as membership.
std::vector<std::string> IDs(const std::vector<Generation>& gens) {
  std::vector<std::string> ids;
  for (const Generation& g : gens) ids.push_back(g.Manifest.GenerationID);
  return ids;
}

class ReaderTest : public ::testing::Test {
 protected:
  // Only the metadata key varies between tests. The object key stays MachineKey(9), which
  // ObjectStoreForVerification below expects to get back.
  Reader ReaderFor(Bytes key) const { return Reader{repo_.root(), MachineKey(9), std::move(key)}; }

  TestRepository repo_;
};

TEST_F(ReaderTest, MachinesAreFolderNamesInByteOrder) {
  const Reader r = ReaderFor(MachineKey());
  // Nothing has been added yet, and that must read as an empty list, not as an error.
  auto none = r.Machines();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  for (const char* m : {kMachineA, kMachineB, "Zeta", "alpha"}) {
    ASSERT_TRUE(MakeDirs(MachineDir(repo_.root(), m), 0700).has_value());
  }
  WriteText(MachinesDir(repo_.root()) + "/stray.txt", "x");
  auto machines = r.Machines();
  ASSERT_TRUE(machines.has_value()) << machines.error().message();
  // Byte order puts "Zeta" before "alpha" because 'Z' is 0x5A and 'a' is 0x61; an order that
  // ignores case would swap them. The stray file must not show up.
  EXPECT_EQ(*machines, (std::vector<std::string>{kMachineB, kMachineA, "Zeta", "alpha"}));

  // A keyless reader lists machines as well.
  const Reader keyless{repo_.root(), {}, {}};
  EXPECT_EQ(*keyless.Machines(), *machines);
}

TEST_F(ReaderTest, GenerationsNewestFirstSkippingUncommittedAndDeleted) {
  const Bytes key = MachineKey();
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 1), key);
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 3), key);
  // Created later than its folder name says: order follows created_at.
  Manifest late = repo_.ManifestOf(kMachineA, 2);
  late.CreatedAt = Time::FromUnix(1900000000);
  const std::string late_folder = repo_.AddGeneration(late, key);
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 4), key, /*commit=*/false);
  repo_.Tombstone(repo_.AddGeneration(repo_.ManifestOf(kMachineA, 5), key));
  // A complete marker alone does not make a generation: this folder has one, but its ".building"
  // name keeps it out.
  WriteText(GenerationsDir(repo_.root(), kMachineA) + "/x.building/complete.marker", "{}");
  // Belongs to another machine and another key. If it leaked into the listing below, the strict
  // call would fail instead of returning three entries.
  repo_.AddGeneration(repo_.ManifestOf(kMachineB, 6), MachineKey(1));

  const Reader r = ReaderFor(key);
  auto gens = r.Generations(kMachineA);
  ASSERT_TRUE(gens.has_value()) << gens.error().message();
  // Generation 2 leads because its created_at was moved to 1900000000; the other two follow,
  // newest first.
  EXPECT_EQ(IDs(*gens), (std::vector<std::string>{TestGenerationID(2), TestGenerationID(3),
                                                  TestGenerationID(1)}));
  EXPECT_EQ((*gens)[0].Path, late_folder);

  auto readable = r.ReadableGenerations(kMachineA);
  ASSERT_TRUE(readable.has_value());
  EXPECT_EQ(IDs(readable->first), IDs(*gens));
  // Uncommitted and deleted generations are left out without being counted; the count is for
  // manifests that fail.
  EXPECT_EQ(readable->second, 0);

  auto empty = r.Generations("no-such-machine");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  auto empty_lenient = r.ReadableGenerations("no-such-machine");
  ASSERT_TRUE(empty_lenient.has_value());
  EXPECT_TRUE(empty_lenient->first.empty());
}

TEST_F(ReaderTest, ManifestUnderAnotherKey) {
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 1), MachineKey());
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 2), MachineKey(1));
  const Reader r = ReaderFor(MachineKey());

  auto strict = r.Generations(kMachineA);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "metadata authentication failed");

  // The lenient call keeps generation 1, which opens, and counts generation 2, which does not.
  auto lenient = r.ReadableGenerations(kMachineA);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
  EXPECT_EQ(IDs(lenient->first), std::vector<std::string>{TestGenerationID(1)});
  EXPECT_EQ(lenient->second, 1);

  // Listings take no key, so both generations appear whatever key sealed their manifests.
  auto keyless = ListGenerationListings(repo_.root(), kMachineA);
  ASSERT_TRUE(keyless.has_value());
  EXPECT_EQ(keyless->size(), 2u);

  // The generation exists, so the caller must see the authentication error and not a not-exist
  // error that would hide the wrong key.
  auto one = r.FindGeneration(kMachineA, TestGenerationID(2));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), "metadata authentication failed");
}

TEST_F(ReaderTest, KeylessReaderCannotOpenManifests) {
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 1), MachineKey());
  const Reader r{repo_.root(), {}, {}};
  auto gens = r.Generations(kMachineA);
  ASSERT_FALSE(gens.has_value());
  EXPECT_EQ(gens.error().message(), kLocked);
  auto one = r.FindGeneration(kMachineA, TestGenerationID(1));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), kLocked);
  auto lenient = r.ReadableGenerations(kMachineA);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->second, 1);
  EXPECT_EQ(ListGenerationListings(repo_.root(), kMachineA)->size(), 1u);
}

TEST_F(ReaderTest, ManifestsThatDoNotDecode) {
  struct Case {
    std::string name;
    std::string plaintext;
    std::string want;
  };
  // Each `want` is the text before the cause's message. The head needs four bytes: "garbage" gives
  // "garb", while "{\n " has only three and gives no head. The last case quotes a brace, a newline
  // and two spaces, with the newline escaped.
  const std::vector<Case> cases = {
      {"empty plaintext", "", "manifest.json を解析できません: "},
      {"three bytes", "{\n ", "manifest.json を解析できません: "},
      {"not JSON", "garbage", "manifest.json を解析できません head=\"garb\": "},
      {"wrong kind", "{\n  \"generation_id\": 5\n}\n",
       "manifest.json を解析できません head=\"{\\n  \": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes generation 1 of the same machine, so each needs a repository of its own.
    TestRepository repo;
    const Manifest m = repo.ManifestOf(kMachineA, 1);
    repo.AddGeneration(m, MachineKey(), true, &c.plaintext);
    // The object key is empty here: reading manifests depends on the metadata key only.
    const Reader r{repo.root(), {}, MachineKey()};
    auto strict = r.Generations(kMachineA);
    ASSERT_FALSE(strict.has_value());
    ASSERT_NE(strict.error().cause(), nullptr);
    EXPECT_EQ(strict.error().message(), c.want + strict.error().cause()->message());
    EXPECT_TRUE(Is(strict.error(), ErrManifestUnparsable));
    auto one = r.FindGeneration(kMachineA, m.GenerationID);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().message(), strict.error().message());
    EXPECT_EQ(r.ReadableGenerations(kMachineA)->second, 1);
  }
}

TEST_F(ReaderTest, FindGeneration) {
  const Bytes key = MachineKey();
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 1), key);
  repo_.AddGeneration(repo_.ManifestOf(kMachineA, 2), key, /*commit=*/false);
  repo_.Tombstone(repo_.AddGeneration(repo_.ManifestOf(kMachineA, 3), key));
  // A manifest that names another generation, and one that names none.
  Manifest other = repo_.ManifestOf(kMachineA, 4);
  // The folder of generation 4 holds a manifest naming generation 1, so looking up 4 must fail
  // even though the manifest opens and decodes.
  const std::string other_plain = EncodeManifest(repo_.ManifestOf(kMachineA, 1));
  repo_.AddGeneration(other, key, true, &other_plain);
  Manifest unnamed = repo_.ManifestOf(kMachineA, 5);
  Manifest unnamed_content = unnamed;
  // An empty ID inside the manifest is filled in from the folder, so generation 5 is found and
  // reports its own ID.
  unnamed_content.GenerationID = "";
  const std::string unnamed_plain = EncodeManifest(unnamed_content);
  repo_.AddGeneration(unnamed, key, true, &unnamed_plain);

  const Reader r = ReaderFor(key);
  struct Case {
    std::string id;
    bool found;
  };
  const std::vector<Case> cases = {
      {TestGenerationID(1), true},
      {" \t" + TestGenerationID(1) + "\n", true},
      {TestGenerationID(5), true},
      {TestGenerationID(2), false},
      {TestGenerationID(3), false},
      {TestGenerationID(4), false},
      {TestGenerationID(6), false},
      {"", false},
      {"   ", false},
      {"..", false},
      {"../" + std::string(kMachineA), false},
      {"a/b", false},
      {"a\\b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto g = r.FindGeneration(kMachineA, c.id);
    if (c.found) {
      ASSERT_TRUE(g.has_value()) << g.error().message();
      // Both the reported ID and the path must use the trimmed form, not the text that was passed
      // in.
      const std::string id(TrimSpace(c.id));
      EXPECT_EQ(g->Manifest.GenerationID, id);
      EXPECT_EQ(g->Path, GenerationDir(repo_.root(), kMachineA, id));
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_TRUE(IsNotFound(g.error())) << g.error().message();
    }
  }
}

TEST_F(ReaderTest, MachineIDsThatAreNotOneComponentNameNoMachine) {
  // A generation reachable from the repository root through a crafted machine ID.
  Manifest m = repo_.ManifestOf(kMachineA, 1);
  repo_.AddGeneration(m, MachineKey());
  const std::string nested = std::string(kMachineA) + "/generations/" + m.GenerationID;
  ASSERT_TRUE(MakeDirs(GenerationsDir(repo_.root(), nested), 0700).has_value());
  const Reader r = ReaderFor(MachineKey());
  // "../machines/" plus the machine would lead back to the real folder if it were joined as a
  // path, so only the check on the ID keeps it out. The NUL is appended as a one-character string
  // because a literal would end before it.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."),
                                "../machines/" + std::string(kMachineA), std::string("a\\b"),
                                std::string(kMachineA) + std::string(1, '\0')}) {
    SCOPED_TRACE(id);
    auto gens = r.ReadableGenerations(id);
    ASSERT_TRUE(gens.has_value()) << gens.error().message();
    EXPECT_TRUE(gens->first.empty());
    // A rejected machine ID is neither a result nor a failure, so the count stays zero.
    EXPECT_EQ(gens->second, 0);
    auto listings = ListGenerationListings(repo_.root(), id);
    ASSERT_TRUE(listings.has_value());
    EXPECT_TRUE(listings->empty());
    auto one = r.FindGeneration(id, m.GenerationID);
    ASSERT_FALSE(one.has_value());
    EXPECT_TRUE(IsNotFound(one.error()));
  }
  // The same generation is found under the plain machine ID, so the refusals above come from the
  // machine ID alone.
  EXPECT_TRUE(r.FindGeneration(kMachineA, m.GenerationID).has_value());
}

TEST_F(ReaderTest, ObjectStoreForVerification) {
  const Reader r = ReaderFor(MachineKey());
  const objectstore::Store store = r.ObjectStoreForVerification();
  EXPECT_EQ(store.Root, repo_.root());
  // Must be the object key; the metadata key passed to ReaderFor has no part in the store.
  EXPECT_EQ(store.Key, MachineKey(9));
}

}  // namespace
}  // namespace kv::repository
