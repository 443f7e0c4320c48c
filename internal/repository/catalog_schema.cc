/*
 * Creates catalogs with the current schema and opens existing ones read-only. Both ways refuse an
 * empty metadata key before touching the file. CreateCatalog runs the statement list through
 * InitCatalogSchema and hands over the connection only when every statement succeeded.
 */
#include "internal/repository/catalog_schema.h"

#include <array>

#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {
namespace {

// Run in this order, so each table exists before its indexes. CatalogHasChunkOffsetIndex and
// CatalogHasBrowseTable look up chunks_path_offset and browse_entries by name; renaming either
// here would make new catalogs look like older ones.
constexpr std::array<std::string_view, 8> kSchema = {
    "PRAGMA journal_mode=OFF",
    "PRAGMA user_version=5",
    "CREATE TABLE files(\n"
    "\t\t\tpath TEXT PRIMARY KEY,\n"
    "\t\t\tsize INTEGER NOT NULL,\n"
    "\t\t\tmode INTEGER NOT NULL,\n"
    "\t\t\tmodified_at TEXT NOT NULL,\n"
    "\t\t\tversion_type TEXT NOT NULL,\n"
    "\t\t\tobject_id TEXT,\n"
    "\t\t\tattributes INTEGER NOT NULL DEFAULT 0\n"
    "\t\t)",
    "CREATE TABLE chunks(path TEXT NOT NULL,ordinal INTEGER NOT NULL,object_id TEXT NOT NULL,"
    "logical_size INTEGER NOT NULL,byte_offset INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(path,ordinal))",
    "CREATE INDEX chunks_path_offset ON chunks(path,byte_offset)",
    "CREATE INDEX files_version_type_path ON files(version_type,path)",
    "CREATE TABLE browse_entries(\n"
    "\t\t\tparent_path TEXT NOT NULL,\n"
    "\t\t\tname TEXT NOT NULL,\n"
    "\t\t\tpath TEXT NOT NULL,\n"
    "\t\t\tsize INTEGER NOT NULL,\n"
    "\t\t\tis_dir INTEGER NOT NULL,\n"
    "\t\t\tmodified_at TEXT NOT NULL,\n"
    "\t\t\tPRIMARY KEY(parent_path,path)\n"
    "\t\t)",
    "CREATE INDEX browse_entries_parent_name ON browse_entries(parent_path,is_dir,name)",
};

}  // namespace

// The span points into static storage, so it stays valid for the whole run.
std::span<const std::string_view> CatalogSchemaStatements() { return kSchema; }

Result<sqlitecrypto::Database> OpenCatalog(const std::string& path, ByteView metadata_key) {
  if (metadata_key.empty()) return Error(ErrMetadataKeyRequired);
  return sqlitecrypto::Open(path, metadata_key, /*read_only=*/true);
}

Result<sqlitecrypto::Database> CreateCatalog(const std::string& path, ByteView metadata_key) {
  if (metadata_key.empty()) return Error(ErrMetadataKeyRequired);
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db, sqlitecrypto::Create(path, metadata_key));
  if (auto made = InitCatalogSchema(db.get()); !made) {
    db.Close();
    return made.error();
  }
  return db;
}

// Stops at the first failing statement and leaves the earlier ones in effect. The database must
// not hold these tables yet, because CREATE TABLE without IF NOT EXISTS fails on an existing one.
Result<> InitCatalogSchema(sqlite3* db) {
  for (std::string_view statement : kSchema) {
    KV_TRY(sqlitecrypto::Exec(db, statement));
  }
  return {};
}

}  // namespace kv::repository
