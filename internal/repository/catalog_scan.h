#pragma once

// The read-side steps that every catalog reader shares. They cope with the row
// forms of catalogs written by earlier versions: no attributes column in files,
// no browse_entries table, no chunks_path_offset index, and byte_offset 0 on every
// chunk after the first.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/repository/catalog_rows.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {

// The column lists of a files row, without and with the attributes column, in
// the order ScanFileRow reads them.
inline constexpr std::string_view kFileColumns =
    "path,size,mode,modified_at,version_type,COALESCE(object_id,'')";
inline constexpr std::string_view kFileColumnsWithAttributes =
    "path,size,mode,modified_at,version_type,COALESCE(object_id,''),attributes";

// Whether table files has a column named "attributes" (in any letter case), found
// through "PRAGMA table_info(files)". A failing probe answers false.
bool FilesHasAttributesColumn(sqlite3* db);

// Whether the catalog has the table browse_entries (lookup in sqlite_master).
Result<bool> CatalogHasBrowseTable(sqlite3* db);

// Whether the catalog has the index chunks_path_offset; a failing lookup answers
// false (the catalog is then treated as one that predates chunk offsets).
bool CatalogHasChunkOffsetIndex(sqlite3* db);

// Reads the current row of `stmt`, whose columns are kFileColumns (or
// kFileColumnsWithAttributes when `with_attributes`), into a FileEntry without
// chunks. Attributes is 0 without the column. A time text that does not parse
// gives the zero time. Mode or attributes outside 0..4294967295 are an error.
Result<FileEntry> ScanFileRow(const sqlitecrypto::Statement& stmt, bool with_attributes);

// The chunks of the entry stored under `path`, in ordinal order.
Result<std::vector<ChunkRef>> LoadChunks(sqlite3* db, std::string_view path);

// The files row stored under exactly `path` with its chunks in ordinal order,
// probing for the attributes column first. No such row is the file system's
// not-exist error (IsNotFound).
Result<FileEntry> LoadFileEntry(sqlite3* db, std::string_view path);

}  // namespace kv::repository
