/*
 * Checks the catalog readers against real encrypted databases in temporary directories. Older
 * table forms are built by hand with plain SQL, while current ones come from CreateCatalog and,
 * for the threaded test, the file inserter. The tests cover missing or differently cased columns,
 * values outside their range, absent entries and parallel reads through one connection.
 */
#include "internal/repository/catalog_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/catalog_test_util.h"

namespace kv::repository {
namespace {

using catalog_testing::HexID;
using catalog_testing::TempDir;
using catalog_testing::TestKey;
using sqlitecrypto::Exec;

// A catalog in an older form: the given files table, no browse table and no
// chunk offset index, with one entry "old.bin" of two chunks whose second offset
// is 0, and one row with an unreadable time.
std::string WriteOldCatalog(const TempDir& dir, const std::string& files_table,
                            const std::string& insert_files) {
  const std::string path = dir.Join("old.sqlite");
  auto db = sqlitecrypto::Create(path, TestKey());
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns a string.
  EXPECT_TRUE(db.has_value());
  // Order matters: both tables must exist before the rows are inserted.
  for (const std::string& sql :
       {std::string("PRAGMA journal_mode=OFF"), files_table,
        std::string("CREATE TABLE chunks(path TEXT NOT NULL,ordinal INTEGER NOT NULL,object_id "
                    "TEXT NOT NULL,"
                    "logical_size INTEGER NOT NULL,byte_offset INTEGER NOT NULL DEFAULT 0,"
                    "PRIMARY KEY(path,ordinal))"),
        insert_files,
        "INSERT INTO chunks(path,ordinal,object_id,logical_size) VALUES('old.bin',0,'" + HexID(1) +
            "',100),('old.bin',1,'" + HexID(2) + "',50)"}) {
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    auto r = Exec(db->get(), sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  return path;
}

TEST(CatalogScanTest, OlderFormsAreRead) {
  struct Case {
    std::string name;
    std::string files_table;
    std::string insert;
    bool has_attributes;
    std::uint32_t attributes;
  };
  // The rows differ only in the attributes column: the first form lacks it and must read as 0, the
  // second spells it in capitals and must yield the stored 32.
  const std::vector<Case> cases = {
      {"no attributes column",
       "CREATE TABLE files(path TEXT PRIMARY KEY,size INTEGER NOT NULL,mode INTEGER NOT NULL,"
       "modified_at TEXT NOT NULL,version_type TEXT NOT NULL,object_id TEXT)",
       "INSERT INTO files VALUES('old.bin',150,420,'2020-01-02T03:04:05+09:00','chunk_list',NULL),"
       "('bad-time',0,0,'yesterday','metadata_only','')",
       false, 0},
      {"attributes column in capitals",
       "CREATE TABLE files(path TEXT PRIMARY KEY,size INTEGER NOT NULL,mode INTEGER NOT NULL,"
       "modified_at TEXT NOT NULL,version_type TEXT NOT NULL,object_id TEXT,ATTRIBUTES INTEGER)",
       "INSERT INTO files "
       "VALUES('old.bin',150,420,'2020-01-02T03:04:05+09:00','chunk_list',NULL,32),"
       "('bad-time',0,0,'yesterday','metadata_only','',0)",
       true, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, since WriteOldCatalog uses the same file name every time.
    TempDir dir;
    const std::string path = WriteOldCatalog(dir, c.files_table, c.insert);
    auto db = OpenCatalog(path, TestKey());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(FilesHasAttributesColumn(db->get()), c.has_attributes);
    // The fallback is the opposite of the expected answer, so a failed lookup also fails the test.
    EXPECT_EQ(CatalogHasBrowseTable(db->get()).value_or(true), false);
    EXPECT_FALSE(CatalogHasChunkOffsetIndex(db->get()));

    auto e = LoadFileEntry(db->get(), "old.bin");
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->Size, 150);
    EXPECT_EQ(e->Mode, 420u);
    EXPECT_EQ(e->Attributes, c.attributes);
    // 03:04:05 at +09:00 is nine hours ahead of UTC, which gives 18:04:05 on the previous day.
    EXPECT_EQ(FormatRFC3339Nano(e->ModifiedAt), "2020-01-01T18:04:05Z");
    EXPECT_EQ(e->ObjectID, "");
    // The insert named no byte_offset, so the column default gives both chunks offset 0, although
    // the second follows 100 bytes of content.
    EXPECT_EQ(e->Chunks, (std::vector<ChunkRef>{{0, HexID(1), 100, 0}, {1, HexID(2), 50, 0}}));

    // "yesterday" is no RFC 3339 time; the entry must still load, with the zero time and an empty
    // chunk list.
    auto bad = LoadFileEntry(db->get(), "bad-time");
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->ModifiedAt.IsZero());
    EXPECT_TRUE(bad->Chunks.empty());

    auto missing = LoadFileEntry(db->get(), "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsNotFound(missing.error()));
  }
}

TEST(CatalogScanTest, CurrentCatalogProbes) {
  TempDir dir;
  auto db = CreateCatalog(dir.Join("files.sqlite"), TestKey());
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(FilesHasAttributesColumn(db->get()));
  EXPECT_EQ(CatalogHasBrowseTable(db->get()).value_or(false), true);
  EXPECT_TRUE(CatalogHasChunkOffsetIndex(db->get()));
  // A catalog without table files answers no rather than failing.
  ASSERT_TRUE(Exec(db->get(), "DROP TABLE files").has_value());
  EXPECT_FALSE(FilesHasAttributesColumn(db->get()));
}

TEST(CatalogScanTest, OutOfRangeValuesAreErrors) {
  TempDir dir;
  auto db = CreateCatalog(dir.Join("files.sqlite"), TestKey());
  ASSERT_TRUE(db.has_value());
  // The values are positional and follow the column order of the files table. -1 lies just below
  // the accepted range and 4294967296 just above it; row 'c' is valid itself, so loading gets as
  // far as its chunk.
  ASSERT_TRUE(Exec(db->get(),
                   "INSERT INTO files VALUES('m',0,-1,'0001-01-01T00:00:00Z','chunk_list',NULL,0),"
                   "('a',0,0,'0001-01-01T00:00:00Z','chunk_list',NULL,4294967296),"
                   "('c',0,0,'0001-01-01T00:00:00Z','chunk_list',NULL,0)")
                  .has_value());
  ASSERT_TRUE(Exec(db->get(), "INSERT INTO chunks VALUES('c',0,'x',1,-5)").has_value());
  struct Case {
    std::string path, error;
  };
  // The full texts are compared, so each failure must name the right column and value.
  for (const Case& c :
       std::vector<Case>{{"m", "scan files row: mode -1 out of range"},
                         {"a", "scan files row: attributes 4294967296 out of range"},
                         {"c", "scan chunks row: byte_offset -5 out of range"}}) {
    SCOPED_TRACE(c.path);
    auto e = LoadFileEntry(db->get(), c.path);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.error);
  }
}

// Several threads read one open catalog through its one connection at once.
TEST(CatalogScanTest, ConcurrentReadersOfOneCatalog) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  std::vector<FileEntry> images;
  {
    // The inner scope ends the inserter and the writing connection before the catalog is opened
    // again for reading.
    auto db = CreateCatalog(path, TestKey());
    ASSERT_TRUE(db.has_value());
    auto ins = NewFileInserter(db->get());
    ASSERT_TRUE(ins.has_value());
    for (int p = 1; p <= 8; ++p) {
      FileEntry e;
      e.Path = "@partition/d0/p" + std::to_string(p);
      e.VersionType = std::string(kVersionPartitionImage);
      for (int i = 0; i < 300; ++i) {
        // IDs do not overlap between entries: p1 uses 1000 to 1299, p2 uses 2000 to 2299. A chunk
        // delivered to the wrong reader therefore shows up in the comparison. Offsets rise by
        // 4194304, so the last chunk starts at 299 * 4194304 = 1254096896.
        e.Chunks.push_back(
            {i, HexID(p * 1000 + i), 4194304, static_cast<std::uint64_t>(i) * 4194304});
      }
      e.Size = 300LL * 4194304;
      ASSERT_TRUE(ins->Insert(e).has_value());
      images.push_back(std::move(e));
    }
    ASSERT_TRUE(ins->Commit().has_value());
  }
  auto db = OpenCatalog(path, TestKey());
  ASSERT_TRUE(db.has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Each thread starts at another entry and wraps around: thread 3 reads indexes 3 to 7,
        // then 0 to 4. In equal rounds the threads want different entries, and ten rounds take
        // each thread through all eight.
        const FileEntry& want = images[(t + round) % images.size()];
        auto got = LoadFileEntry(db->get(), want.Path);
        // Compares the whole entry with its 300 chunks, so a lost, repeated or foreign row counts
        // as a failure. The counter is atomic because all threads add to it.
        if (!got || *got != want) ++failures;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the count is read
  // and those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kv::repository
