/*
 * Creates encrypted catalogs in a temporary directory, reopens them and checks what SQLite itself
 * reports about them. Queries go through Rows, which turns a failed query into a single "error:
 * ..." string, so a wrong result and a failure show up in the same comparison. The cases cover a
 * fresh schema, rejected keys, a second creation over the same path and a key that does not match
 * the file.
 */
#include "internal/repository/catalog_schema.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/catalog_test_util.h"

namespace kv::repository {
namespace {

using catalog_testing::Rows;
using catalog_testing::TempDir;
using catalog_testing::TestKey;
using ::testing::ElementsAre;

TEST(CatalogSchemaTest, NewCatalogHasFullSchema) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  {
    // The writing connection is closed at the end of this scope, so the later checks read back
    // what reached the file. The journal mode has to be asked here because "off" belongs to the
    // connection and is not stored in the file.
    auto db = CreateCatalog(path, TestKey());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_THAT(Rows(db->get(), "PRAGMA journal_mode"), ElementsAre("off"));
  }
  auto db = OpenCatalog(path, TestKey());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_THAT(Rows(db->get(), "PRAGMA user_version"), ElementsAre("5"));
  // The name filter drops the indexes SQLite makes by itself for the three primary keys. Sorting
  // by type puts the indexes before the tables.
  EXPECT_THAT(Rows(db->get(),
                   "SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                   "ORDER BY type,name"),
              ElementsAre("index|browse_entries_parent_name", "index|chunks_path_offset",
                          "index|files_version_type_path", "table|browse_entries", "table|chunks",
                          "table|files"));
  // SQLite keeps each CREATE text as written; these are the statements byte for byte.
  const auto schema = CatalogSchemaStatements();
  ASSERT_EQ(schema.size(), 8u);
  EXPECT_THAT(Rows(db->get(), "SELECT sql FROM sqlite_master WHERE name='files'"),
              ElementsAre(std::string(schema[2])));
  EXPECT_EQ(schema[2],
            "CREATE TABLE files(\n\t\t\tpath TEXT PRIMARY KEY,\n\t\t\tsize INTEGER NOT NULL,\n"
            "\t\t\tmode INTEGER NOT NULL,\n\t\t\tmodified_at TEXT NOT NULL,\n"
            "\t\t\tversion_type TEXT NOT NULL,\n\t\t\tobject_id TEXT,\n"
            "\t\t\tattributes INTEGER NOT NULL DEFAULT 0\n\t\t)");
  EXPECT_THAT(Rows(db->get(), "SELECT sql FROM sqlite_master WHERE name='browse_entries'"),
              ElementsAre("CREATE TABLE browse_entries(\n\t\t\tparent_path TEXT NOT NULL,\n"
                          "\t\t\tname TEXT NOT NULL,\n\t\t\tpath TEXT NOT NULL,\n"
                          "\t\t\tsize INTEGER NOT NULL,\n\t\t\tis_dir INTEGER NOT NULL,\n"
                          "\t\t\tmodified_at TEXT NOT NULL,\n\t\t\tPRIMARY KEY(parent_path,path)\n"
                          "\t\t)"));
  EXPECT_THAT(Rows(db->get(), "SELECT sql FROM sqlite_master WHERE name='chunks'"),
              ElementsAre("CREATE TABLE chunks(path TEXT NOT NULL,ordinal INTEGER NOT NULL,"
                          "object_id TEXT NOT NULL,logical_size INTEGER NOT NULL,byte_offset "
                          "INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(path,ordinal))"));
  // An index that SQLite makes for a primary key has a NULL sql column, so this filter leaves only
  // the explicit ones.
  EXPECT_THAT(
      Rows(db->get(),
           "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
           "ORDER BY name"),
      ElementsAre(
          "CREATE INDEX browse_entries_parent_name ON browse_entries(parent_path,is_dir,name)",
          "CREATE INDEX chunks_path_offset ON chunks(path,byte_offset)",
          "CREATE INDEX files_version_type_path ON files(version_type,path)"));
}

TEST(CatalogSchemaTest, EmptyKey) {
  TempDir dir;
  auto created = CreateCatalog(dir.Join("files.sqlite"), {});
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(Is(created.error(), ErrMetadataKeyRequired));
  EXPECT_EQ(created.error().message(), "machine metadata key is required");
  auto opened = OpenCatalog(dir.Join("files.sqlite"), {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "machine metadata key is required");
  // A key that is present but has the wrong length gets past the empty-key check and is refused by
  // the storage layer with its own message.
  auto short_key = OpenCatalog(dir.Join("files.sqlite"), Bytes(16, 1));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "sqlitecrypto: metadata key must be 32 bytes");
}

// Creating over an existing catalog fails at the first schema statement that
// clashes; the storage is unregistered and the catalog left as it was.
TEST(CatalogSchemaTest, CreateOverExistingFailsAtSchema) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  // The temporary result is destroyed at the end of this statement, which closes the first
  // connection before the second creation starts.
  ASSERT_TRUE(CreateCatalog(path, TestKey()).has_value());
  auto again = CreateCatalog(path, TestKey());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "table files already exists");
  auto db = OpenCatalog(path, TestKey());
  ASSERT_TRUE(db.has_value());
  EXPECT_THAT(Rows(db->get(), "SELECT count(*) FROM sqlite_master WHERE type='table'"),
              ElementsAre("3"));
}

TEST(CatalogSchemaTest, WrongKeyIsRejectedOnFirstRead) {
  TempDir dir;
  const std::string path = dir.Join("files.sqlite");
  ASSERT_TRUE(CreateCatalog(path, TestKey(0)).has_value());
  // Opening succeeds with the wrong key because SQLite does not read the file's header until a
  // statement needs it. The mismatch then shows up in the first query, as the error text that Rows
  // returns.
  auto db = OpenCatalog(path, TestKey(9));
  ASSERT_TRUE(db.has_value());
  EXPECT_THAT(Rows(db->get(), "SELECT count(*) FROM files"),
              ElementsAre("error: file is not a database"));
}

}  // namespace
}  // namespace kv::repository
