/*
 * Reads files and chunks rows into FileEntry values and probes which columns, tables and indexes a
 * catalog has. LoadFileEntry probes for the attributes column, picks the matching column list,
 * converts the row with ScanFileRow and then adds the chunks. Numbers that do not fit their field
 * become errors, while an unreadable time is tolerated.
 */
#include "internal/base/unicode.h"
#include "internal/repository/catalog_scan.h"

#include <cstdint>
#include <limits>
#include <system_error>

namespace kv::repository {
namespace {

using sqlitecrypto::Statement;

// The check runs on the 64-bit value because the cast would hide the problem: 4294967296 would
// become 0 and -1 would become 4294967295.
Result<std::uint32_t> Uint32Column(const Statement& stmt, int col, std::string_view name) {
  std::int64_t v = stmt.ColumnInt64(col);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return Error("scan files row: " + std::string(name) + " " + std::to_string(v) +
                 " out of range");
  }
  return static_cast<std::uint32_t>(v);
}

Result<std::int64_t> CountOf(sqlite3* db, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(Statement q, Statement::Prepare(db, sql));
  KV_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::int64_t{0};
  return q.ColumnInt64(0);
}

}  // namespace

bool FilesHasAttributesColumn(sqlite3* db) {
  auto q = Statement::Prepare(db, "PRAGMA table_info(files)");
  if (!q) return false;
  for (;;) {
    auto row = q->Step();
    if (!row || !*row) return false;
    if (EqualFoldAscii(q->ColumnText(1), "attributes")) return true;
  }
}

Result<bool> CatalogHasBrowseTable(sqlite3* db) {
  KV_ASSIGN_OR_RETURN(
      std::int64_t n,
      CountOf(db,
              "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='browse_entries'"));
  return n > 0;
}

bool CatalogHasChunkOffsetIndex(sqlite3* db) {
  auto n = CountOf(
      db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='chunks_path_offset'");
  return n && *n > 0;
}

Result<FileEntry> ScanFileRow(const Statement& stmt, bool with_attributes) {
  FileEntry e;
  e.Path = stmt.ColumnText(0);
  e.Size = stmt.ColumnInt64(1);
  KV_ASSIGN_OR_RETURN(e.Mode, Uint32Column(stmt, 2, "mode"));
  // On a parse failure ModifiedAt keeps its default, so one bad time does not make the entry
  // unreadable.
  if (auto t = ParseRFC3339(stmt.ColumnText(3))) e.ModifiedAt = *t;
  e.VersionType = stmt.ColumnText(4);
  e.ObjectID = stmt.ColumnText(5);
  if (with_attributes) {
    KV_ASSIGN_OR_RETURN(e.Attributes, Uint32Column(stmt, 6, "attributes"));
  }
  return e;
}

Result<std::vector<ChunkRef>> LoadChunks(sqlite3* db, std::string_view path) {
  KV_ASSIGN_OR_RETURN(
      Statement q,
      Statement::Prepare(db,
                         "SELECT ordinal,object_id,logical_size,byte_offset FROM chunks "
                         "WHERE path=? ORDER BY ordinal"));
  KV_TRY(q.BindText(1, path));
  std::vector<ChunkRef> chunks;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    std::int64_t offset = q.ColumnInt64(3);
    // Offset is unsigned, so -5 would otherwise turn into 18446744073709551611.
    if (offset < 0)
      return Error("scan chunks row: byte_offset " + std::to_string(offset) + " out of range");
    chunks.push_back(ChunkRef{q.ColumnInt64(0), q.ColumnText(1), q.ColumnInt64(2),
                              static_cast<std::uint64_t>(offset)});
  }
  return chunks;
}

Result<FileEntry> LoadFileEntry(sqlite3* db, std::string_view path) {
  // Must precede the SELECT, since naming a column that does not exist makes Prepare fail. The
  // same flag goes to ScanFileRow, which reads column 6 only when it was selected.
  const bool with_attributes = FilesHasAttributesColumn(db);
  const std::string sql = "SELECT " +
                          std::string(with_attributes ? kFileColumnsWithAttributes : kFileColumns) +
                          " FROM files WHERE path=?";
  KV_ASSIGN_OR_RETURN(Statement q, Statement::Prepare(db, sql));
  KV_TRY(q.BindText(1, path));
  KV_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) {
    return Error(std::make_error_code(std::errc::no_such_file_or_directory), "file does not exist");
  }
  KV_ASSIGN_OR_RETURN(FileEntry entry, ScanFileRow(q, with_attributes));
  // The row is already copied into `entry`, so this statement can end before the chunk query
  // starts on the same connection.
  KV_TRY(q.Close());
  KV_ASSIGN_OR_RETURN(entry.Chunks, LoadChunks(db, entry.Path));
  return entry;
}

}  // namespace kv::repository
