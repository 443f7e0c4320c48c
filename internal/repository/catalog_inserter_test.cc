/*
 * Writes entries through FileInserter and compares the stored rows, read back with plain SQL, with
 * literal text. The fixture makes an empty catalog per test; InsertAll covers the ordinary path of
 * begin, insert and commit, while the failure tests drive the inserter step by step. A row comes
 * back as one string with its columns joined by "|", where NULL is spelled out and empty text is
 * empty. A connection holds one open transaction, so one inserter has to end before another can
 * begin.
 */
#include "internal/repository/catalog_inserter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/catalog_scan.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/catalog_test_util.h"

namespace kv::repository {
namespace {

using catalog_testing::HexID;
using catalog_testing::Rows;
using catalog_testing::TempDir;
using catalog_testing::TestKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Sorted by parent, with the top's "" first, so expected rows do not follow insertion order.
constexpr const char* kBrowseRows =
    "SELECT parent_path,name,path,size,is_dir,modified_at FROM browse_entries "
    "ORDER BY parent_path,path";

// 2026-03-04T05:06:07.089Z plus `ns` nanoseconds.
Time T(std::int64_t ns = 0) { return Time::FromUnix(1772600767, 89000000 + ns); }

// Three chunks get ordinals 0, 1 and 3; the last starts at 3 * 4194304 = 12582912, and Size is its
// end, 16777216, so the holes count. No chunks give size 0. The 123 extra nanoseconds show whether
// the full precision is stored.
FileEntry PartitionImage(int disk, int part, int chunks) {
  FileEntry e;
  e.Path = "@partition/d" + std::to_string(disk) + "/p" + std::to_string(part);
  e.VersionType = std::string(kVersionPartitionImage);
  e.ModifiedAt = T(123);
  for (int i = 0; i < chunks; ++i) {
    // Every third block is a hole: ordinals and offsets keep their gaps.
    const std::int64_t ordinal = i + i / 2;
    e.Chunks.push_back(
        ChunkRef{ordinal, HexID(i + 1), 4194304, static_cast<std::uint64_t>(ordinal) * 4194304});
  }
  e.Size = (e.Chunks.empty() ? 0 : static_cast<std::int64_t>(e.Chunks.back().Offset) + 4194304);
  return e;
}

// Named a chunk list but has no chunks, so inserting it writes no chunks rows.
FileEntry File(std::string path, std::int64_t size, Time t = T(), std::uint32_t attributes = 0) {
  FileEntry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Mode = 0644;
  e.ModifiedAt = t;
  e.Attributes = attributes;
  e.VersionType = std::string(kVersionChunkList);
  return e;
}

// Marked as a folder twice, by mode and by version type; either mark would do for the browse row.
FileEntry Folder(std::string path, Time t) {
  FileEntry e = File(std::move(path), 0, t);
  e.Mode = kModeDir | 0755;
  e.VersionType = std::string(kVersionMetadataOnly);
  return e;
}

class CatalogInserterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CreateCatalog(path_, TestKey());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }

  // Inserts `entries` in one transaction and commits.
  void InsertAll(const std::vector<FileEntry>& entries) {
    auto ins = NewFileInserter(db_.get());
    ASSERT_TRUE(ins.has_value()) << ins.error().message();
    for (const FileEntry& e : entries) {
      auto r = ins->Insert(e);
      ASSERT_TRUE(r.has_value()) << e.Path << ": " << r.error().message();
    }
    auto c = ins->Commit();
    ASSERT_TRUE(c.has_value()) << c.error().message();
  }

  // path_ is built from dir_ and so must follow it; destruction runs backwards, so db_ goes before
  // dir_.
  TempDir dir_;
  std::string path_ = dir_.Join("files.sqlite");
  sqlitecrypto::Database db_;
};

TEST_F(CatalogInserterTest, PartitionImageRowsWithoutBrowseRows) {
  InsertAll({PartitionImage(0, 2, 3)});
  EXPECT_THAT(
      Rows(db_.get(),
           "SELECT path,size,mode,modified_at,version_type,object_id,attributes FROM files"),
      ElementsAre(
          "@partition/d0/p2|16777216|0|2026-03-04T05:06:07.089000123Z|partition_image|NULL|0"));
  EXPECT_THAT(
      Rows(db_.get(),
           "SELECT path,ordinal,object_id,logical_size,byte_offset FROM chunks ORDER BY ordinal"),
      ElementsAre("@partition/d0/p2|0|" + HexID(1) + "|4194304|0",
                  "@partition/d0/p2|1|" + HexID(2) + "|4194304|4194304",
                  "@partition/d0/p2|3|" + HexID(3) + "|4194304|12582912"));
  EXPECT_THAT(Rows(db_.get(), kBrowseRows), IsEmpty());
}

// A large image goes in as one transaction and comes back whole through a
// read-only connection after the catalog is closed.
TEST_F(CatalogInserterTest, LargePartitionImageReadsBackWhole) {
  // Its last chunk has ordinal 8998 and offset 37740347392, beyond 32 bits, so a narrowed offset
  // would show. The 5 chunks of the other image must not mix in.
  const FileEntry image = PartitionImage(1, 3, 6000);
  const FileEntry other = PartitionImage(0, 1, 5);
  InsertAll({image, other});
  db_.Close();

  auto db = OpenCatalog(path_, TestKey());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto got = LoadFileEntry(db->get(), image.Path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Chunks.size(), 6000u);
  EXPECT_EQ(*got, image);
  EXPECT_THAT(Rows(db->get(), "SELECT count(*) FROM chunks"), ElementsAre("6005"));
}

TEST_F(CatalogInserterTest, ValueFormsRoundTrip) {
  // The quote and SQL text in the path would break a statement built by joining strings; as a
  // bound value they are plain data.
  FileEntry big = File("a/it's'); DROP TABLE files;--", 1, T());
  // The largest unsigned 32-bit value would come back negative if it were narrowed to a signed
  // 32-bit number.
  big.Mode = 4294967295u;
  // The hidden and system bits, 2 and 4, are taken out, leaving 4294967289; with either of them
  // the entry would get no browse row.
  big.Attributes = 4294967295u & ~(kFileAttributeHidden | kFileAttributeSystem);
  big.VersionType = std::string(kVersionSingleObject);
  big.ObjectID = HexID(77);
  FileEntry zero = File("zero.bin", 0, Time());
  InsertAll({big, zero});
  EXPECT_THAT(
      Rows(db_.get(), "SELECT path,mode,modified_at,object_id,attributes FROM files ORDER BY path"),
      ElementsAre("a/it's'); DROP TABLE files;--|4294967295|2026-03-04T05:06:07.089Z|" + HexID(77) +
                      "|4294967289",
                  "zero.bin|420|0001-01-01T00:00:00Z|NULL|0"));
  for (const FileEntry& want : {big, zero}) {
    auto got = LoadFileEntry(db_.get(), want.Path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // Empty fields are left out: big has no chunks key. In the image below, offset is missing from
  // the first chunk, where it is 0, and attributes and object_id are missing too.
  EXPECT_THAT(ToJson(big).dump(),
              "{\"path\":\"a/it's'); DROP TABLE files;--\",\"size\":1,"
              "\"mode\":4294967295,\"modified_at\":\"2026-03-04T05:06:07.089Z\","
              "\"attributes\":4294967289,\"version_type\":\"single_object\","
              "\"object_id\":\"" +
                  HexID(77) + "\"}");
  EXPECT_EQ(
      ToJson(PartitionImage(0, 1, 2)).dump(),
      "{\"path\":\"@partition/d0/p1\",\"size\":8388608,\"mode\":0,"
      "\"modified_at\":\"2026-03-04T05:06:07.089000123Z\",\"version_type\":\"partition_image\","
      "\"chunks\":[{\"ordinal\":0,\"object_id\":\"" +
          HexID(1) +
          "\",\"logical_size\":4194304},"
          "{\"ordinal\":1,\"object_id\":\"" +
          HexID(2) + "\",\"logical_size\":4194304,\"offset\":4194304}]}");
}

TEST(CatalogBrowseRowsTest, Cases) {
  const std::string t = "2026-03-04T05:06:07.089Z";
  const std::string t2 = "2026-03-04T05:06:07.089000005Z";
  // Each row reads parent, name, path, size, is_dir, time: |Users|Users|0|1| is the folder Users
  // at the top with size 0 and no known time.
  struct Case {
    std::string name;
    std::vector<FileEntry> entries;
    std::vector<std::string> rows;
  };
  // Folder times must not depend on whether folder or child comes first: the child's implied row
  // brings an empty time, which does not replace a known one. File makes chunk lists, so the two
  // partition paths are refused by path alone. For a//b.txt the parent keeps its trailing slash,
  // a/, and the entry a/ adds only the ancestor a, which is already there.
  const std::vector<Case> cases = {
      {"folders once per transaction",
       {File("Users/a/b.txt", 5), File("Users/a/c.txt", 6)},
       {"|Users|Users|0|1|", "Users|a|Users/a|0|1|", "Users/a|b.txt|Users/a/b.txt|5|0|" + t,
        "Users/a|c.txt|Users/a/c.txt|6|0|" + t}},
      {"folder entry after its child takes its time",
       {File("Users/a/b.txt", 5), Folder("Users/a", T(5))},
       {"|Users|Users|0|1|", "Users|a|Users/a|0|1|" + t2, "Users/a|b.txt|Users/a/b.txt|5|0|" + t}},
      {"folder entry before its child keeps its time",
       {Folder("Users/a", T(5)), File("Users/a/b.txt", 5)},
       {"|Users|Users|0|1|", "Users|a|Users/a|0|1|" + t2, "Users/a|b.txt|Users/a/b.txt|5|0|" + t}},
      {"backslashes become slashes",
       {File("Users\\x\\y.txt", 3)},
       {"|Users|Users|0|1|", "Users|x|Users/x|0|1|", "Users/x|y.txt|Users/x/y.txt|3|0|" + t}},
      {"hidden, system, rooted and partition paths get none",
       {File("h/x", 1, T(), kFileAttributeHidden), File("s/x", 1, T(), kFileAttributeSystem),
        File("/rooted/x", 1), File("@partition/d0/p1", 1), File("@partition", 1), File("", 1)},
       {}},
      {"directory attribute and zero time",
       {File("d", 0, Time(), kFileAttributeDirectory), File("z.txt", 9, Time())},
       {"|d|d|0|1|", "|z.txt|z.txt|9|0|"}},
      {"empty components",
       {File("a//b.txt", 2), File("a/", 0)},
       {"|a|a|0|1|", "a/|b.txt|a//b.txt|2|0|" + t}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = CreateCatalog(dir.Join("files.sqlite"), TestKey());
    ASSERT_TRUE(db.has_value());
    auto ins = NewFileInserter(db->get());
    ASSERT_TRUE(ins.has_value());
    for (const FileEntry& e : c.entries) ASSERT_TRUE(ins->Insert(e).has_value()) << e.Path;
    ASSERT_TRUE(ins->Commit().has_value());
    EXPECT_THAT(Rows(db->get(), kBrowseRows), ElementsAreArray(c.rows));
    // Every entry has its files row with the path as given.
    EXPECT_THAT(Rows(db->get(), "SELECT count(*) FROM files"),
                ElementsAre(std::to_string(c.entries.size())));
  }
}

TEST_F(CatalogInserterTest, DuplicatesFailAndRollBack) {
  struct Case {
    std::string name;
    std::vector<FileEntry> entries;
    std::string error;
  };
  FileEntry twice = PartitionImage(0, 1, 2);
  // Both chunks now claim ordinal 0 of one path, which breaks the unique pair of path and ordinal.
  twice.Chunks[1].Ordinal = 0;
  const std::vector<Case> cases = {
      {"second row for a path",
       {File("a", 1), File("a", 2)},
       "UNIQUE constraint failed: files.path"},
      {"second chunk for an ordinal",
       {twice},
       "UNIQUE constraint failed: chunks.path, chunks.ordinal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share db_, so BEGIN works here only because the round before ended in Rollback.
    auto ins = NewFileInserter(db_.get());
    ASSERT_TRUE(ins.has_value());
    Result<> last;
    for (const FileEntry& e : c.entries) {
      last = ins->Insert(e);
      if (!last) break;
    }
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().message(), c.error);
    ins->Rollback();
    // After a rollback, Commit has to report an error; a quiet success would let a caller keep a
    // catalog with undefined content.
    auto again = ins->Commit();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), ErrTransactionDone));
    EXPECT_TRUE(Is(ins->Insert(File("b", 1)).error(), ErrTransactionDone));
  }
  // The connection is usable again: a new transaction starts and commits.
  InsertAll({File("fresh", 1)});
  // Asks for this row alone, because without a rollback journal the content left by the failed
  // rounds is undefined.
  EXPECT_THAT(Rows(db_.get(), "SELECT path FROM files WHERE path='fresh'"), ElementsAre("fresh"));
}

TEST_F(CatalogInserterTest, CommitTwiceAndRollbackAfterCommit) {
  auto ins = NewFileInserter(db_.get());
  ASSERT_TRUE(ins.has_value());
  ASSERT_TRUE(ins->Insert(File("x", 1)).has_value());
  ASSERT_TRUE(ins->Commit().has_value());
  // The second Commit succeeds without doing anything, and the Rollback after it must not remove
  // the row.
  EXPECT_TRUE(ins->Commit().has_value());
  ins->Rollback();
  EXPECT_TRUE(ins->committed());
  EXPECT_THAT(Rows(db_.get(), "SELECT path FROM files"), ElementsAre("x"));
  // An absent inserter does nothing.
  FileInserter absent;
  EXPECT_TRUE(absent.Commit().has_value());
  absent.Rollback();
}

TEST_F(CatalogInserterTest, BeginAndPrepareFailures) {
  // A transaction already open makes BEGIN fail.
  auto first = NewFileInserter(db_.get());
  ASSERT_TRUE(first.has_value());
  auto second = NewFileInserter(db_.get());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "cannot start a transaction within a transaction");
  // Frees the connection for DROP TABLE and for the next BEGIN.
  first->Rollback();

  // A catalog without browse_entries fails at the third statement; the
  // transaction is rolled back, so a new one can begin.
  ASSERT_TRUE(sqlitecrypto::Exec(db_.get(), "DROP TABLE browse_entries").has_value());
  auto broken = NewFileInserter(db_.get());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "no such table: browse_entries");
  // Nonzero means that no transaction is open.
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
}

// Leaving the inner block destroys an uncommitted inserter. InsertAll then needs a working BEGIN,
// which would fail if that transaction were still open.
TEST_F(CatalogInserterTest, DestructorRollsBack) {
  {
    auto ins = NewFileInserter(db_.get());
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE(ins->Insert(File("never", 1)).has_value());
  }
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
  InsertAll({File("after", 1)});
}

}  // namespace
}  // namespace kv::repository
