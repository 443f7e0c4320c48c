/*
 * Runs the collection of unused objects, of temp and probe files and of ".building" folders
 * against real repositories on disk. Each test fills a new repository through the fixture, calls
 * GCUnusedWithReaders or GCDisposableTemp, and then compares the returned status and counts with
 * the files that are left. Ages are measured on the repository's own clock, and file times are set
 * relative to it, so the results do not depend on how fast a test runs. Where a refusal is
 * expected, the tests also check that the files or objects are still there, because a refusal must
 * come before the first removal.
 */
#include "internal/retention/gc.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "internal/repository/lease.h"
#include "internal/retention/delete_generation.h"
#include "internal/retention/gc_testing.h"
#include "internal/retention/safe_path.h"

namespace kv::retention {
namespace {

using repository::testing::TestGenerationID;
using repository::testing::WriteText;
using testing::GcRepository;
using testing::kMachineA;
using testing::kMachineB;

// gtest constructs a new fixture for each test, so every test starts with its own empty
// GcRepository and no objects or generations carry over.
class GcTest : public ::testing::Test {
 protected:
  // Hands over a pointer to the repository's clock, not a time, so a collection sees every Advance
  // made before it runs. MinTempAge stays zero unless a test sets it, which means temp files go
  // whatever their times.
  GcOptions Options() {
    GcOptions o;
    o.clock = &r_.repo.clock;
    return o;
  }

  // What each generation of the shared repository holds (by block fill):
  //   A1 {1, hole, 2, 3}     committed
  //   A2 {3, 4}              committed, then tombstoned
  //   A3 {5, 6}              never committed
  //   B4 {1, 6}, {8}         committed (two partitions)
  //   B5 {7}                 committed, then tombstoned
  void BuildTwoMachines() {
    r_.AddGeneration(kMachineA, 1, {{1, 0, 2, 3}});
    // AddGeneration returns the generation's folder, which Tombstone then marks. The objects were
    // stored before that and stay on disk, which gives the collection something to find.
    r_.repo.Tombstone(r_.AddGeneration(kMachineA, 2, {{3, 4}}));
    r_.AddGeneration(kMachineA, 3, {{5, 6}}, /*commit=*/false);
    r_.AddGeneration(kMachineB, 4, {{1, 6}, {8}});
    r_.repo.Tombstone(r_.AddGeneration(kMachineB, 5, {{7}}));
    // Eleven filled blocks were imaged, but equal blocks share one object and the hole stores
    // none, so eight files are expected: 1, 3 and 6 each occur twice.
    ASSERT_EQ(r_.Objects(), r_.ObjectsOf({1, 2, 3, 4, 5, 6, 7, 8}));
  }

  GcRepository r_;
};

// The visible generations are A1 with 1, 2, 3 and B4 with 1, 6, 8. Block 3 must survive although
// A2 is tombstoned, because A1 still uses it, and block 6 although A3 was never committed, because
// B4 uses it. That leaves 4, 5 and 7 to be removed.
TEST_F(GcTest, RemovesExactlyTheObjectsOfInvisibleGenerations) {
  BuildTwoMachines();
  const std::set<std::string> gone = r_.ObjectsOf({4, 5, 7});
  std::int64_t gone_bytes = 0;
  // The sizes have to be read before the collection, since the files no longer exist afterwards.
  for (const std::string& o : gone) gone_bytes += r_.SizeOf(o);

  const MachineReaders readers = r_.Readers();
  const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  EXPECT_EQ(got.Files, 3);
  EXPECT_EQ(got.Bytes, gone_bytes);
  EXPECT_EQ(r_.Objects(), r_.ObjectsOf({1, 2, 3, 6, 8}));

  // Every block of every visible generation still reads back.
  for (const std::string& machine : {kMachineA, kMachineB}) {
    // Going from the catalog rows to the store shows that the recorded IDs still lead to readable
    // objects, which a comparison of file names alone would not prove.
    const repository::Reader reader = r_.ReaderFor(machine);
    auto gens = reader.Generations(machine);
    ASSERT_TRUE(gens.has_value());
    for (const repository::Generation& g : *gens) {
      auto rows = reader.Files(machine, g.Manifest.GenerationID);
      ASSERT_TRUE(rows.has_value());
      for (const repository::FileEntry& row : *rows) {
        for (const repository::ChunkRef& c : row.Chunks) {
          auto id = objectstore::ParseID(c.ObjectID);
          ASSERT_TRUE(id.has_value());
          EXPECT_TRUE(r_.store.Get(*id, /*verify=*/true).has_value()) << c.ObjectID;
        }
      }
    }
  }

  // Nothing is left to collect.
  const GcResult again = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(again.Status.has_value());
  EXPECT_EQ(again.Files, 0);
  EXPECT_EQ(again.Bytes, 0);
}

TEST_F(GcTest, DeletingThenCollectingFreesWhatOnlyThatGenerationHeld) {
  BuildTwoMachines();
  // Deleting a generation only hides it. Its objects stay on disk until the next collection, so
  // the two calls are needed in this order.
  ASSERT_TRUE(DeleteGeneration(r_.root(), kMachineB, TestGenerationID(4)).has_value());
  const MachineReaders readers = r_.Readers();
  const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  // 4, 5 and 7 were unused even before the deletion; 6 and 8 join them, which makes five.
  EXPECT_EQ(got.Files, 5);
  // Block 1 is still A1's; 6 and 8 were B4's alone.
  EXPECT_EQ(r_.Objects(), r_.ObjectsOf({1, 2, 3}));

  // Deleting every generation empties the store; the folders stay.
  ASSERT_TRUE(DeleteGeneration(r_.root(), kMachineA, TestGenerationID(1)).has_value());
  // Both machine folders still exist, so readers are still required for both, although neither
  // machine has a visible generation left. The live set is then empty and every object goes; the
  // refusal to empty the store applies only when there are no machine folders at all.
  const GcResult all = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(all.Status.has_value());
  EXPECT_EQ(all.Files, 3);
  EXPECT_TRUE(r_.Objects().empty());
  // The first two characters of an object's relative path are its folder, which must outlast the
  // last file in it.
  EXPECT_TRUE(std::filesystem::is_directory(repository::ObjectsDir(r_.root()) + "/" +
                                            r_.ObjectOf(1).substr(0, 2)));
  // The deleted generation keeps its catalog: the collection removes files under objects/, temp/
  // and .tmp/, not under machines/.
  EXPECT_TRUE(std::filesystem::exists(
      repository::GenerationDir(r_.root(), kMachineA, TestGenerationID(1)) + "/files.sqlite"));
}

TEST_F(GcTest, ObjectFileNamesAreMatchedByLowerCaseIDAndExactExtension) {
  const std::string live_id(64, 'a');
  const std::string other_id(64, 'b');
  repository::FileEntry row;
  row.Path = "/file.bin";
  row.ObjectID = std::string(64, 'A');  // Rows of older catalogs may be upper case.
  repository::FileEntry chunked;
  chunked.Path = "/chunked.bin";
  // This row sets no ObjectID of its own and names an object only in its chunk, so the "cc/" file
  // survives only if chunk IDs enter the live set too.
  chunked.Chunks = {{0, std::string(64, 'c'), 5, 0}};
  // No partition is imaged here. The two hand-made rows alone define the live set, and the files
  // written below can hold any content, since their names decide whether they are kept.
  r_.AddGeneration(kMachineA, 1, {}, true, {row, chunked});
  const std::string objects = repository::ObjectsDir(r_.root());
  for (const std::string& name : std::vector<std::string>{
           "aa/" + std::string(64, 'A') + ".obj", "aa/" + live_id + ".OBJ",
           "aa/" + live_id + ".obj.tmp", "cc/" + std::string(64, 'c') + ".obj",
           "bb/" + other_id + ".obj", "bb/notes.txt", "zz/" + live_id + ".obj"}) {
    WriteText(objects + "/" + name, "x");
  }
  // A folder that never held a file, to check that empty folders are left in place as well.
  ASSERT_TRUE(MakeDirs(objects + "/ee", 0700).has_value());

  const MachineReaders readers{{kMachineA, r_.ReaderFor(kMachineA)}};
  const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  // The four removed files are "aa/" with ".OBJ", "aa/" with ".obj.tmp", the unreferenced "bb/"
  // object and "bb/notes.txt". Each holds one byte, so the byte count is also 4.
  EXPECT_EQ(got.Files, 4);
  EXPECT_EQ(got.Bytes, 4);
  // The upper-case name is kept because names are compared in lower case. The "zz/" file is kept
  // because only the file name is matched, not the folder it lies in.
  EXPECT_EQ(r_.Objects(), (std::set<std::string>{"aa/" + std::string(64, 'A') + ".obj",
                                                 "cc/" + std::string(64, 'c') + ".obj",
                                                 "zz/" + live_id + ".obj"}));
  EXPECT_TRUE(std::filesystem::is_directory(objects + "/bb"));
  EXPECT_TRUE(std::filesystem::is_directory(objects + "/ee"));
}

TEST_F(GcTest, RefusalsComeBeforeAnyRemoval) {
  r_.AddGeneration(kMachineA, 1, {{1}});
  // B has no visible generation after this, yet its folder exists, so a reader for B is still
  // demanded below.
  r_.repo.Tombstone(r_.AddGeneration(kMachineB, 2, {{2}}));
  WriteText(repository::TempDir(r_.root()) + "/old", "x");
  // The file is dated now and the clock then moves on an hour, so a collection that got past its
  // checks would remove it. The refusals below must leave it alone too, which is why whole
  // listings are compared and not just the objects.
  testing::SetModified(repository::TempDir(r_.root()) + "/old", r_.repo.clock.Now());
  r_.repo.clock.Advance(std::chrono::hours(1));
  const std::set<std::string> before = testing::FilesUnder(r_.root());

  const MachineReaders none;
  const MachineReaders only_a{{kMachineA, r_.ReaderFor(kMachineA)}};
  MachineReaders extra = r_.Readers();
  extra["zzz"] = r_.ReaderFor(kMachineA);
  struct Case {
    const char* name;
    const MachineReaders* readers;
    std::string want;  // Empty: success is not this case's point.
    const Sentinel* kind;
  };
  // A null map and an empty one are refused alike, before any single machine is looked at. In the
  // third case only B lacks a reader, so the error must name B.
  const std::vector<Case> cases = {
      {"no readers", nullptr, "暗号化GCには全PCの解錠が必要です", &ErrAllMachinesMustBeUnlocked},
      {"empty readers", &none, "暗号化GCには全PCの解錠が必要です", &ErrAllMachinesMustBeUnlocked},
      {"one machine locked", &only_a, "PC " + kMachineB + " が解錠されていません",
       &ErrMachineLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GcResult got = GCUnusedWithReaders(r_.root(), c.readers, Options());
    ASSERT_FALSE(got.Status.has_value());
    EXPECT_EQ(got.Status.error().message(), c.want);
    EXPECT_TRUE(got.Status.error().Is(*c.kind));
    EXPECT_EQ(got.Files, 0);
    EXPECT_EQ(testing::FilesUnder(r_.root()), before);
  }

  // A machine whose manifests do not open under its reader's key stops it.
  const std::string a1 = repository::GenerationDir(r_.root(), kMachineA, TestGenerationID(1));
  MachineReaders a_wrong = r_.Readers();
  // A does have a reader, so the check for locked machines passes. The failure comes later, when
  // A's manifest is opened with B's key while the live set is built, which is still before any
  // removal.
  a_wrong[kMachineA].MetadataKey = r_.MetadataKey(kMachineB);
  const GcResult wrong = GCUnusedWithReaders(r_.root(), &a_wrong, Options());
  ASSERT_FALSE(wrong.Status.has_value());
  EXPECT_TRUE(wrong.Status.error().Is(repository::ErrMetadataAuthentication))
      << wrong.Status.error().message();
  EXPECT_EQ(testing::FilesUnder(r_.root()), before);

  // A catalog that cannot be read stops the collection too.
  std::filesystem::rename(repository::CatalogPath(a1), a1 + "/moved.sqlite");
  const MachineReaders readers = r_.Readers();
  // With its marker in place the generation stays committed, but the objects it uses cannot be
  // learned. Treating it as a generation without objects would remove block 1, so the call has to
  // fail instead.
  const GcResult unreadable = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_FALSE(unreadable.Status.has_value());
  EXPECT_EQ(unreadable.Files, 0);
  EXPECT_EQ(r_.Objects(), r_.ObjectsOf({1, 2}));
  // The catalog goes back in place so that the final run can succeed on the same repository.
  std::filesystem::rename(a1 + "/moved.sqlite", repository::CatalogPath(a1));

  // Readers for machines that do not exist are not needed and do no harm.
  const GcResult ok = GCUnusedWithReaders(r_.root(), &extra, Options());
  ASSERT_TRUE(ok.Status.has_value()) << ok.Status.error().message();
  EXPECT_EQ(ok.Files, 2);  // B's object and temp/old.
  EXPECT_EQ(r_.Objects(), r_.ObjectsOf({1}));
}

// The steps take away one thing after another and each time expect the refusal that is checked
// earlier: first an object without machines, then no machines folder, then no repository.json.
// Their order matters, because an earlier refusal hides the later ones. Null readers are accepted
// in the first run only because there is no machine to unlock.
TEST_F(GcTest, RepositoryWithoutMachines) {
  const std::string root = r_.root();
  const std::string objects = repository::ObjectsDir(root);
  for (const std::string& path :
       {repository::TempDir(root) + "/a/b",
        repository::ProbeDir(root) + "/.kelvora_conn_probe.20240102T030405.123Z"}) {
    WriteText(path, "probe");
    testing::SetModified(path, r_.repo.clock.Now());
  }
  // An empty folder below objects/ is not an object, so it must neither make repositoryHasObjects
  // answer true nor block the collection.
  ASSERT_TRUE(MakeDirs(objects + "/ab", 0700).has_value());
  r_.repo.clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(repositoryHasObjects(root));

  // Only temp/ and .tmp/ are emptied.
  const GcResult got = GCUnusedWithReaders(root, nullptr, Options());
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  EXPECT_EQ(got.Files, 2);
  // Two files with the five bytes of "probe" each.
  EXPECT_EQ(got.Bytes, 10);
  EXPECT_TRUE(testing::FilesUnder(repository::TempDir(root)).empty());
  EXPECT_TRUE(std::filesystem::is_directory(repository::TempDir(root) + "/a"));

  // A file under objects/ with no machine to vouch for it is kept.
  WriteText(objects + "/ab/" + std::string(64, 'a') + ".obj", "x");
  EXPECT_TRUE(repositoryHasObjects(root));
  const GcResult refused = GCUnusedWithReaders(root, nullptr, Options());
  ASSERT_FALSE(refused.Status.has_value());
  EXPECT_EQ(refused.Status.error().message(),
            "PCカタログが無いため未使用オブジェクトは削除しません");
  EXPECT_TRUE(refused.Status.error().Is(ErrNoMachineCatalog));
  EXPECT_EQ(r_.Objects().size(), 1u);

  // Without a machines folder nothing says what is used.
  std::filesystem::remove(repository::MachinesDir(root));
  // The stray object is still there, but the machines folder is examined before the objects, so
  // the answer changes from ErrNoMachineCatalog to ErrNoMachineList.
  const GcResult no_list = GCUnusedWithReaders(root, nullptr, Options());
  ASSERT_FALSE(no_list.Status.has_value());
  EXPECT_EQ(no_list.Status.error().message(), "PC一覧が無いため未使用オブジェクトは削除しません");
  EXPECT_TRUE(no_list.Status.error().Is(ErrNoMachineList));

  // Without repository.json it is no repository.
  std::filesystem::remove(repository::InfoPath(root));
  const GcResult no_info = GCUnusedWithReaders(root, nullptr, Options());
  ASSERT_FALSE(no_info.Status.has_value());
  // LoadInfo runs before everything else, so its not-found error wins although the machines folder
  // is missing as well.
  EXPECT_TRUE(IsNotFound(no_info.Status.error())) << no_info.Status.error().message();
  EXPECT_EQ(r_.Objects().size(), 1u);
}

// Covers both sides of the age limit in temp/ and .tmp/, including a file dated exactly at the
// limit and one dated in the future.
TEST_F(GcTest, TempAndProbeFilesAreRemovedByAge) {
  const std::string root = r_.root();
  const Time now = r_.repo.clock.Now();
  struct File {
    std::string path;
    Time modified;
    bool removed;
  };
  const std::vector<File> files = {
      {repository::TempDir(root) + "/stale", now - std::chrono::hours(2), true},
      {repository::TempDir(root) + "/deep/er/stale", now - std::chrono::minutes(10), true},
      {repository::TempDir(root) + "/fresh", now - std::chrono::minutes(9), false},
      {repository::ProbeDir(root) + "/.kelvora_conn_probe.20240102T030405.123Z",
       now - std::chrono::hours(30), true},
      {repository::ProbeDir(root) + "/.kelvora_conn_probe.20240102T030406.000Z",
       now - std::chrono::seconds(1), false},
      {repository::ProbeDir(root) + "/future", now + std::chrono::hours(1), false},
  };
  for (const File& f : files) {
    WriteText(f.path, "probe");
    // The time must be set after the write, because writing the file gives it the real current
    // time.
    testing::SetModified(f.path, f.modified);
  }
  GcOptions aged = Options();
  // The limit is now minus ten minutes, and only files later than that are kept. The one dated
  // exactly ten minutes ago is not later and goes; the one dated nine minutes ago stays.
  aged.MinTempAge = std::chrono::minutes(10);
  const GcResult got = GCUnusedWithReaders(root, nullptr, aged);
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  EXPECT_EQ(got.Files, 3);
  // The files of two hours, ten minutes and thirty hours go, at five bytes each.
  EXPECT_EQ(got.Bytes, 15);
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(std::filesystem::exists(f.path), !f.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(repository::TempDir(root) + "/deep/er"));

  // By default (no minimum age) every file goes, whatever its time.
  const GcResult rest = GCUnusedWithReaders(root, nullptr, Options());
  ASSERT_TRUE(rest.Status.has_value());
  // These are the three files the first run kept, the one dated in the future among them.
  EXPECT_EQ(rest.Files, 3);
  EXPECT_TRUE(testing::FilesUnder(repository::TempDir(root)).empty());
  EXPECT_TRUE(testing::FilesUnder(repository::ProbeDir(root)).empty());
}

TEST_F(GcTest, LinksUnderObjectsAreRemovedNeverFollowed) {
  r_.AddGeneration(kMachineA, 1, {{1}});
  const std::string objects = repository::ObjectsDir(r_.root());
  // Storage outside the repository that links point to.
  kv::testing::TempDir outside;
  // The file is named like an unused object on purpose: a walk that followed the folder link would
  // take it for one and remove it.
  const std::string keep = outside.path() + "/precious/" + std::string(64, 'd') + ".obj";
  WriteText(keep, "outside");
  std::filesystem::create_directory_symlink(outside.path() + "/precious", objects + "/dd");
  std::filesystem::create_symlink(keep, objects + "/" + std::string(64, 'e') + ".obj");
  // A link named like a live object is kept as the object's entry.
  const std::string live = r_.ObjectOf(1);

  const MachineReaders readers{{kMachineA, r_.ReaderFor(kMachineA)}};
  const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  // Each link counts as one file. The folder link is removed as a single entry, without counting
  // what lies behind it.
  EXPECT_EQ(got.Files, 2);
  EXPECT_EQ(r_.Objects(), (std::set<std::string>{live}));
  EXPECT_TRUE(std::filesystem::exists(keep));

  // An objects folder that is itself a link is left alone, with what it points to.
  std::filesystem::rename(objects, outside.path() + "/objects");
  std::filesystem::create_directory_symlink(outside.path() + "/objects", objects);
  // This would be removed if the walk entered objects/ through the link, so the count of 0 below
  // shows that it did not.
  WriteText(outside.path() + "/objects/stray.txt", "x");
  const GcResult linked = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(linked.Status.has_value()) << linked.Status.error().message();
  EXPECT_EQ(linked.Files, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(objects));
  EXPECT_TRUE(std::filesystem::exists(outside.path() + "/objects/stray.txt"));
}

TEST_F(GcTest, MachineFolderThatIsNoPlainNameStopsTheCollection) {
  r_.AddGeneration(kMachineA, 1, {{1}});
  // The name is a\b with a single backslash: a valid folder name on POSIX, but not accepted as a
  // plain path component.
  const std::string odd = "a\\b";
  // Its generations cannot be listed, so nothing vouches for the objects they use.
  WriteText(repository::MachineDir(r_.root(), odd) + "/generations/g/complete.marker", "{}");
  // Stores an object that no catalog row refers to. It would be removed if the odd machine were
  // merely skipped.
  r_.Images({{2}});
  // The odd machine gets a reader too, so that the call gets past the check for locked machines
  // and fails on the name itself.
  MachineReaders readers{{kMachineA, r_.ReaderFor(kMachineA)}, {odd, r_.ReaderFor(odd)}};
  const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_FALSE(got.Status.has_value());
  // The name is quoted with its backslash escaped, so the message contains two backslashes and the
  // literal needs four.
  EXPECT_EQ(got.Status.error().message(), "machine \"a\\\\b\": unsafe repository path component");
  EXPECT_TRUE(got.Status.error().Is(ErrUnsafePathComponent));
  EXPECT_EQ(r_.Objects(), r_.ObjectsOf({1, 2}));
}

// Whether a generation is visible and which objects it holds are decided in one
// look: a marker or tombstone that cannot be examined stops the collection before
// anything is removed, and a marker that turns unreadable after its one look
// cannot drop the generation's objects.
TEST_F(GcTest, UnreadableMarkersStopTheCollection) {
  const std::string a1 = r_.AddGeneration(kMachineA, 1, {{1, 2}});
  r_.repo.Tombstone(r_.AddGeneration(kMachineA, 2, {{3}}));
  r_.Images({{4}});  // referred to by nothing
  const MachineReaders readers{{kMachineA, r_.ReaderFor(kMachineA)}};
  const std::string marker = repository::CompleteMarkerPath(a1);
  const std::string tombstone = repository::TombstonePath(a1);
  struct Case {
    const char* name;
    std::string failing;  // the path whose examination fails
    int failing_from;     // the first look (1-based) that fails
    const char* error;    // null: the collection succeeds
  };
  // The succeeding case stands last because it removes objects 3 and 4. The failing cases thus run
  // while there is still something that could wrongly be removed.
  const std::vector<Case> cases = {
      {"marker", marker, 1, "lstat failed"},
      {"tombstone", tombstone, 1, "lstat failed"},
      {"marker on a second look", marker, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GcOptions options = Options();
    // Declared inside the loop so that each case counts its looks from zero.
    std::map<std::string, int> looks;
    options.Examine = [&](const std::string& path) -> Result<bool> {
      // Only looks at the failing path are counted. With failing_from 2 the first look makes the
      // count 1 and goes on to lstat, and a second look would make it 2 and fail.
      if (path == c.failing && ++looks[path] >= c.failing_from) return Error("lstat failed");
      struct stat st;
      return ::lstat(path.c_str(), &st) == 0;
    };
    const std::set<std::string> before = testing::FilesUnder(r_.root());
    const GcResult got = GCUnusedWithReaders(r_.root(), &readers, options);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.Status.has_value());
      EXPECT_EQ(got.Status.error().message(), c.error);
      EXPECT_EQ(got.Files, 0);
      EXPECT_EQ(testing::FilesUnder(r_.root()), before);
    } else {
      ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
      // If the marker were looked at again and the failure taken for an uncommitted generation, 1
      // and 2 would be missing here.
      EXPECT_EQ(r_.Objects(), r_.ObjectsOf({1, 2}));
    }
  }
}

// The exclusive lease is refused while a backup holds the shared one, through
// another descriptor of this process or from another process.
TEST_F(GcTest, BusyWhileABackupHoldsTheLease) {
  r_.AddGeneration(kMachineA, 1, {{1}});
  // Gives the collection one object to remove, and the ".building" file below gives
  // GCDisposableTemp one folder, so that leaving everything in place while busy means something.
  r_.repo.Tombstone(r_.AddGeneration(kMachineA, 2, {{2}}));
  WriteText(repository::MachinesDir(r_.root()) + "/" + kMachineA + "/generations/x.building/f",
            "x");
  const MachineReaders readers{{kMachineA, r_.ReaderFor(kMachineA)}};
  const std::set<std::string> before = testing::FilesUnder(r_.root());
  // Both entry points need the exclusive lease, so both must report busy and leave the files
  // unchanged. A failed ASSERT here leaves only the lambda, not the test.
  auto expect_busy = [&] {
    const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
    ASSERT_FALSE(got.Status.has_value());
    EXPECT_TRUE(got.Status.error().Is(repository::ErrRepositoryBusy))
        << got.Status.error().message();
    EXPECT_EQ(got.Files, 0);
    auto disposable = GCDisposableTemp(r_.root());
    ASSERT_FALSE(disposable.has_value());
    EXPECT_TRUE(disposable.error().Is(repository::ErrRepositoryBusy));
    EXPECT_EQ(testing::FilesUnder(r_.root()), before);
  };
  {
    // The lease lives only in this block, so the refusal seen after the fork comes from the
    // child's lease alone.
    auto backup = repository::AcquireBackupLease(r_.root());
    ASSERT_TRUE(backup.has_value());
    SCOPED_TRACE("same process");
    expect_busy();
  }

  // The first pipe tells the parent that the child holds its lease; the second tells the child
  // that it may end.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps its lease while it blocks on the second pipe. It leaves through _exit, which
  // runs no destructors, so the fixture's cleanup happens only in the parent, which still needs
  // the repository.
  if (child == 0) {
    auto backup = repository::AcquireBackupLease(r_.root());
    const char c = backup.has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    char wait_for;
    (void)!::read(done[0], &wait_for, 1);
    ::_exit(0);
  }
  char c = 0;
  // Waits until the child has tried to take the lease. Without this the checks could run before
  // the repository is busy.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    SCOPED_TRACE("another process");
    expect_busy();
  }
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child's exit makes sure that its lease is gone before the collection below
  // asks for the exclusive one.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  // Once the backup has ended the collection runs.
  const GcResult got = GCUnusedWithReaders(r_.root(), &readers, Options());
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  EXPECT_EQ(got.Files, 1);
  auto disposable = GCDisposableTemp(r_.root());
  ASSERT_TRUE(disposable.has_value());
  EXPECT_EQ(*disposable, 1);
}

TEST_F(GcTest, DisposableBuildingFolders) {
  const std::string machines = repository::MachinesDir(r_.root());
  kv::testing::TempDir outside;
  WriteText(outside.path() + "/keep/file", "x");
  // The inner folder also ends in ".building", but it goes with its parent and must not be counted
  // separately.
  WriteText(machines + "/m/generations/g1.building/inner.building/f", "x");
  WriteText(machines + "/m/generations/g2.building/f", "x");
  WriteText(machines + "/m/generations/g3/files.sqlite", "x");
  WriteText(machines + "/m/stray.building", "a file");
  ASSERT_TRUE(MakeDirs(machines + "/x.building", 0700).has_value());
  // A link with the suffix is not a folder, so it stays where it is.
  std::filesystem::create_directory_symlink(outside.path() + "/keep",
                                            machines + "/m/link.building");
  // This link lies inside a folder that is removed. The link itself must go, while the file behind
  // it stays.
  std::filesystem::create_directory_symlink(outside.path() + "/keep",
                                            machines + "/m/generations/g2.building/link");

  auto got = GCDisposableTemp(r_.root());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Counted are g1.building, g2.building and the empty x.building directly under machines/.
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(testing::FilesUnder(machines),
            (std::set<std::string>{"m/generations/g3/files.sqlite", "m/stray.building",
                                   "m/link.building"}));
  EXPECT_TRUE(std::filesystem::exists(outside.path() + "/keep/file"));

  std::filesystem::remove_all(machines);
  auto none = GCDisposableTemp(r_.root());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace kv::retention
