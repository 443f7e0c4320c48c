/*
 * Reads the catalog of one backup generation to list files, partition images or the direct
 * children of a folder. The Reader methods share one path: resolve the generation, open its
 * catalog with the metadata key, then query it. Folder listings come from the browse_entries table
 * when the catalog has one and are otherwise worked out from the paths in the files table. Queries
 * on files first check for the attributes column, because the column list and the row scanner must
 * agree on it.
 */
#include "internal/repository/browse.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal/base/native_file.h"
#include "internal/repository/catalog_integrity.h"
#include "internal/repository/catalog_scan.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/reader.h"
#include "internal/repository/tree.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {
namespace {

using sqlitecrypto::Statement;

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The same flag must go to ScanFileRow, which reads the columns by the layout chosen here.
std::string_view Columns(bool with_attributes) {
  return with_attributes ? kFileColumnsWithAttributes : kFileColumns;
}

// Runs `sql` (file columns first) with `params` bound in order and scans every row.
Result<std::vector<FileEntry>> ScanRows(sqlite3* db, const std::string& sql,
                                        const std::vector<std::string>& params,
                                        bool with_attributes) {
  KV_ASSIGN_OR_RETURN(Statement q, Statement::Prepare(db, sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, while the vector starts at 0.
    KV_TRY(q.BindText(static_cast<int>(i + 1), params[i]));
  }
  std::vector<FileEntry> rows;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(FileEntry e, ScanFileRow(q, with_attributes));
    rows.push_back(std::move(e));
  }
  return rows;
}

// One of the three signs is enough, so a folder is recognised by its version type, its mode bits
// or its Windows attributes.
bool IsFolderRow(const FileEntry& e) {
  return e.VersionType == kVersionMetadataOnly || (e.Mode & kModeDir) != 0 ||
         (e.Attributes & kFileAttributeDirectory) != 0;
}

}  // namespace

// Turns a folder as typed into the form used for lookups: "\Users\Bob\" becomes "Users/Bob". An
// empty string or one made of slashes alone gives "", the root. Repeated slashes inside the path
// are kept.
std::string browseFolderKey(std::string_view folder) {
  std::string key = Slashes(folder);
  const std::size_t first = key.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const std::size_t last = key.find_last_not_of('/');
  return key.substr(first, last - first + 1);
}

Result<std::vector<BrowseEntry>> browseChildrenFromTable(sqlite3* db, std::string_view folder) {
  KV_ASSIGN_OR_RETURN(Statement q,
                      Statement::Prepare(db,
                                         "SELECT name,path,size,is_dir,modified_at FROM "
                                         "browse_entries WHERE parent_path=? ORDER BY is_dir "
                                         "DESC,name"));
  KV_TRY(q.BindText(1, browseFolderKey(folder)));
  std::vector<BrowseEntry> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    BrowseEntry e;
    e.Name = q.ColumnText(0);
    e.Path = q.ColumnText(1);
    e.Size = q.ColumnInt64(2);
    e.Dir = q.ColumnInt64(3) != 0;
    if (const std::string t = q.ColumnText(4); !t.empty()) {
      // A missing or unreadable time leaves ModifiedAt at its default and does not fail the
      // listing.
      if (auto parsed = ParseRFC3339(t)) e.ModifiedAt = *parsed;
    }
    out.push_back(std::move(e));
  }
  // SQLite's name order follows the column's collation; the listing's contract is
  // byte order, folders first.
  std::stable_sort(out.begin(), out.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return a.Name < b.Name;
  });
  return out;
}

// Builds one folder level from full file paths. A path with a further slash after the folder's
// prefix stands for a subfolder, and a path without one is a direct child.
Result<std::vector<BrowseEntry>> browseChildrenLegacy(sqlite3* db, std::string_view folder,
                                                      bool with_attributes) {
  const std::string prefix = browseFolderKey(folder);
  const std::string child_prefix = prefix.empty() ? "" : prefix + "/";
  std::string sql = "SELECT " + std::string(Columns(with_attributes)) + " FROM files";
  std::vector<std::string> params;
  if (!prefix.empty()) {
    // "0" is the byte right after "/", so in byte order the range holds just the paths below the
    // folder. For "Users" it runs from "Users/" up to but not including "Users0": "Users/a" is in,
    // "Users.txt" sorts before it and "Users2" after it. The root has no bounds and reads the
    // whole table.
    sql += " WHERE path>=? AND path<?";
    params = {prefix + "/", prefix + "0"};
  }
  sql += " ORDER BY path";

  KV_ASSIGN_OR_RETURN(Statement q, Statement::Prepare(db, sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    KV_TRY(q.BindText(static_cast<int>(i + 1), params[i]));
  }
  // The map sorts folders by name and merges the many paths that share one. Files need no sorting,
  // since the query returns them by path.
  std::map<std::string, BrowseEntry> folders;
  std::vector<BrowseEntry> files;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(FileEntry e, ScanFileRow(q, with_attributes));
    const std::string p = Slashes(e.Path);
    // Partition images live in the same table under their own root and are not part of the folder
    // tree, so they are left out along with hidden and system entries.
    if (e.VersionType == kVersionPartitionImage || p == kPartitionPathRoot ||
        p.starts_with(std::string(kPartitionPathRoot) + "/") ||
        (e.Attributes & (kFileAttributeHidden | kFileAttributeSystem)) != 0) {
      continue;
    }
    const std::string rel = p.starts_with(child_prefix) ? p.substr(child_prefix.size()) : p;
    if (rel.empty()) continue;
    if (const std::size_t k = rel.find('/'); k != std::string::npos) {
      // A slash at the start would produce a folder without a name.
      if (k == 0) continue;
      const std::string name = rel.substr(0, k);
      // Adds a folder known just from a deeper path, with size 0 and no time. An entry that is
      // already there is kept, so "Docs/a.txt" does not wipe the time read from the row of "Docs".
      folders.try_emplace(name, BrowseEntry{name, child_prefix + name, 0, true, Time()});
      continue;
    }
    if (IsFolderRow(e)) {
      // The folder's own row carries its real time, so it replaces an entry that was merely
      // implied by a deeper path.
      folders.insert_or_assign(rel, BrowseEntry{rel, p, 0, true, e.ModifiedAt});
    } else {
      files.push_back(BrowseEntry{rel, p, e.Size, false, e.ModifiedAt});
    }
  }
  std::vector<BrowseEntry> out;
  out.reserve(folders.size() + files.size());
  for (auto& [name, entry] : folders) out.push_back(std::move(entry));
  for (auto& entry : files) out.push_back(std::move(entry));
  return out;
}

Result<std::vector<FileEntry>> Reader::listFiles(bool with_chunks, const std::string& machine_id,
                                                 const std::string& generation_id) const {
  KV_ASSIGN_OR_RETURN(Generation g, generation(machine_id, generation_id));
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db, openGenerationCatalog(g, MetadataKey));
  const bool with_attributes = FilesHasAttributesColumn(db.get());
  KV_ASSIGN_OR_RETURN(
      std::vector<FileEntry> rows,
      ScanRows(db.get(),
               "SELECT " + std::string(Columns(with_attributes)) + " FROM files ORDER BY path", {},
               with_attributes));
  // Callers that need no chunks are spared the second query.
  if (!with_chunks || rows.empty()) return rows;

  std::unordered_map<std::string, std::size_t> position;
  position.reserve(rows.size());
  // Stores indexes into `rows`, so chunk rows can be matched by path without a search for each
  // one.
  for (std::size_t i = 0; i < rows.size(); ++i) position.emplace(rows[i].Path, i);
  // Ordering by ordinal matters: chunks are appended as they arrive, so each file's list ends up
  // in ordinal order.
  KV_ASSIGN_OR_RETURN(Statement q,
                      Statement::Prepare(db.get(),
                                         "SELECT path,ordinal,object_id,logical_size,byte_offset "
                                         "FROM chunks ORDER BY path, ordinal"));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    auto it = position.find(q.ColumnText(0));
    // A chunk whose path has no file row is ignored.
    if (it == position.end()) continue;
    const std::int64_t offset = q.ColumnInt64(4);
    // Must come before the cast below, which would turn -1 into 18446744073709551615.
    if (offset < 0) {
      return Error("scan chunks row: byte_offset " + std::to_string(offset) + " out of range");
    }
    rows[it->second].Chunks.push_back(ChunkRef{q.ColumnInt64(1), q.ColumnText(2), q.ColumnInt64(3),
                                               static_cast<std::uint64_t>(offset)});
  }
  return rows;
}

Result<std::vector<FileEntry>> Reader::ListFiles(const std::string& machine_id,
                                                 const std::string& generation_id) const {
  return listFiles(false, machine_id, generation_id);
}

Result<std::vector<FileEntry>> Reader::Files(const std::string& machine_id,
                                             const std::string& generation_id) const {
  return listFiles(true, machine_id, generation_id);
}

Result<FileEntry> Reader::fileEntry(const std::string& machine_id, const std::string& generation_id,
                                    const std::string& path) const {
  KV_ASSIGN_OR_RETURN(Generation g, generation(machine_id, generation_id));
  // Backslashes are replaced before cleaning, so "a\b" and "a/b" look up the same entry.
  const std::string key = CleanNativePath(Slashes(path));
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db, openGenerationCatalog(g, MetadataKey));
  return LoadFileEntry(db.get(), key);
}

Result<FileEntry> Reader::File(const std::string& machine_id, const std::string& generation_id,
                               const std::string& path) const {
  return fileEntry(machine_id, generation_id, path);
}

Result<std::vector<FileEntry>> Reader::PartitionImages(const std::string& machine_id,
                                                       const std::string& generation_id) const {
  KV_ASSIGN_OR_RETURN(Generation g, generation(machine_id, generation_id));
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db, openGenerationCatalog(g, MetadataKey));
  const bool with_attributes = FilesHasAttributesColumn(db.get());
  // Returns the image rows without their chunks; these are the entries that the listing built from
  // file paths leaves out.
  return ScanRows(db.get(),
                  "SELECT " + std::string(Columns(with_attributes)) +
                      " FROM files WHERE version_type='partition_image' ORDER BY path",
                  {}, with_attributes);
}

Result<std::vector<BrowseEntry>> Reader::BrowseChildren(const std::string& machine_id,
                                                        const std::string& generation_id,
                                                        const std::string& folder) const {
  KV_ASSIGN_OR_RETURN(Generation g, generation(machine_id, generation_id));
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db, openGenerationCatalog(g, MetadataKey));
  // A failed check for the table is returned as an error and does not fall back to the slower
  // path.
  KV_ASSIGN_OR_RETURN(bool has_table, CatalogHasBrowseTable(db.get()));
  if (has_table) return browseChildrenFromTable(db.get(), folder);
  return browseChildrenLegacy(db.get(), folder, FilesHasAttributesColumn(db.get()));
}

}  // namespace kv::repository
