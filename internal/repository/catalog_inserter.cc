/*
 * Fills a catalog through three prepared statements inside one transaction, on a connection it
 * borrows and does not close. NewFileInserter begins the transaction; Insert then writes the files
 * row, the chunks rows and, through InsertBrowseEntries, the folder-listing rows. A null db_,
 * committed_ and rolled_back_ together tell whether the transaction is still this object's to use,
 * and the operations test them first. Moving an inserter passes that ownership on.
 */
#include "internal/repository/catalog_inserter.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace kv::repository {
namespace {

using sqlitecrypto::Statement;

constexpr std::string_view kInsertFile =
    "INSERT INTO files(path,size,mode,modified_at,version_type,object_id,attributes) "
    "VALUES(?,?,?,?,?,?,?)";
constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks(path,ordinal,object_id,logical_size,byte_offset) VALUES(?,?,?,?,?)";
// A folder can arrive twice, from a child's path with time '' and from its own entry. In either
// order the non-empty time ends up in the row; size and is_dir stay as first written.
constexpr std::string_view kInsertBrowse =
    "INSERT INTO browse_entries(parent_path,name,path,size,is_dir,modified_at) "
    "VALUES(?,?,?,?,?,?) ON CONFLICT(parent_path,path) DO UPDATE SET "
    "modified_at=CASE WHEN excluded.modified_at <> '' THEN excluded.modified_at "
    "ELSE browse_entries.modified_at END";

// Keeps empty components, so a//b.txt gives a, "" and b.txt, a/ ends in "", and the result has at
// least one part.
std::vector<std::string> SplitSlash(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(p.substr(start));
      return parts;
    }
    parts.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

// n = 0 gives "", the parent of top-level entries; n must not exceed parts.size().
std::string JoinSlash(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

Result<> RunBrowse(Statement& stmt, const std::string& parent, const std::string& name,
                   const std::string& path, std::int64_t size, bool is_dir,
                   const std::string& modified_at) {
  KV_TRY(stmt.BindText(1, parent));
  KV_TRY(stmt.BindText(2, name));
  KV_TRY(stmt.BindText(3, path));
  KV_TRY(stmt.BindInt64(4, size));
  KV_TRY(stmt.BindInt64(5, is_dir ? 1 : 0));
  KV_TRY(stmt.BindText(6, modified_at));
  return stmt.Run();
}

}  // namespace

FileInserter::FileInserter(FileInserter&& o) noexcept
    : db_(o.db_),
      file_stmt_(std::move(o.file_stmt_)),
      chunk_stmt_(std::move(o.chunk_stmt_)),
      browse_stmt_(std::move(o.browse_stmt_)),
      browse_dirs_(std::move(o.browse_dirs_)),
      committed_(o.committed_),
      rolled_back_(o.rolled_back_) {
  // Without this the destructor of o would roll back the transaction that now belongs here.
  o.db_ = nullptr;
}

FileInserter& FileInserter::operator=(FileInserter&& o) noexcept {
  if (this != &o) {
    // Ends this object's own open transaction before its statements and handle are replaced.
    Rollback();
    db_ = o.db_;
    file_stmt_ = std::move(o.file_stmt_);
    chunk_stmt_ = std::move(o.chunk_stmt_);
    browse_stmt_ = std::move(o.browse_stmt_);
    browse_dirs_ = std::move(o.browse_dirs_);
    committed_ = o.committed_;
    rolled_back_ = o.rolled_back_;
    o.db_ = nullptr;
  }
  return *this;
}

Result<FileInserter> NewFileInserter(sqlite3* db) {
  KV_TRY(sqlitecrypto::Exec(db, "BEGIN"));
  FileInserter ins(db);
  for (auto [stmt, sql] :
       {std::pair{&ins.file_stmt_, kInsertFile}, std::pair{&ins.chunk_stmt_, kInsertChunk},
        std::pair{&ins.browse_stmt_, kInsertBrowse}}) {
    auto prepared = Statement::Prepare(db, sql);
    if (!prepared) {
      ins.Rollback();
      return prepared.error();
    }
    *stmt = std::move(*prepared);
  }
  return ins;
}

Result<> FileInserter::Insert(const FileEntry& entry) {
  if (db_ == nullptr || committed_ || rolled_back_) return Error(ErrTransactionDone);
  KV_TRY(file_stmt_.BindText(1, entry.Path));
  KV_TRY(file_stmt_.BindInt64(2, entry.Size));
  KV_TRY(file_stmt_.BindInt64(3, entry.Mode));
  KV_TRY(file_stmt_.BindText(4, FormatRFC3339Nano(entry.ModifiedAt)));
  KV_TRY(file_stmt_.BindText(5, entry.VersionType));
  if (entry.ObjectID.empty()) {
    KV_TRY(file_stmt_.BindNull(6));
  } else {
    KV_TRY(file_stmt_.BindText(6, entry.ObjectID));
  }
  KV_TRY(file_stmt_.BindInt64(7, entry.Attributes));
  KV_TRY(file_stmt_.Run());

  for (const ChunkRef& chunk : entry.Chunks) {
    // SQLite integers are signed; an offset past that range would wrap around.
    if (chunk.Offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error("chunk offset out of range");
    }
    KV_TRY(chunk_stmt_.BindText(1, entry.Path));
    KV_TRY(chunk_stmt_.BindInt64(2, chunk.Ordinal));
    KV_TRY(chunk_stmt_.BindText(3, chunk.ObjectID));
    KV_TRY(chunk_stmt_.BindInt64(4, chunk.LogicalSize));
    KV_TRY(chunk_stmt_.BindInt64(5, static_cast<std::int64_t>(chunk.Offset)));
    KV_TRY(chunk_stmt_.Run());
  }
  return InsertBrowseEntries(entry);
}

Result<> FileInserter::InsertBrowseEntries(const FileEntry& entry) {
  if (db_ == nullptr || committed_ || rolled_back_) return Error(ErrTransactionDone);
  std::string p = entry.Path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The added "/" confines the prefix test to the partition tree; a name such as @partitions is
  // still listed.
  if (p.empty() || entry.VersionType == kVersionPartitionImage || p == kPartitionPathRoot ||
      p.starts_with(std::string(kPartitionPathRoot) + "/") ||
      (entry.Attributes & (kFileAttributeHidden | kFileAttributeSystem)) != 0) {
    return {};
  }
  const std::vector<std::string> parts = SplitSlash(p);
  if (parts[0].empty()) return {};
  const std::size_t n = parts.size();
  // Ancestors from the top down, without the last part. Users/a/b.txt writes Users under "" and
  // then Users/a under Users.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // An empty part gets no row but stays in later joins, so a//b.txt is stored under the parent
    // a/.
    if (parts[i].empty()) continue;
    std::string dir = JoinSlash(parts, i + 1);
    if (browse_dirs_.contains(dir)) continue;
    browse_dirs_.insert(dir);
    KV_TRY(RunBrowse(browse_stmt_, JoinSlash(parts, i), parts[i], dir, 0, true, ""));
  }
  // A trailing slash leaves no name for the entry itself; only its ancestors are written.
  if (parts[n - 1].empty()) return {};
  const bool is_dir = entry.VersionType == kVersionMetadataOnly || (entry.Mode & kModeDir) != 0 ||
                      (entry.Attributes & kFileAttributeDirectory) != 0;
  // The empty text keeps the upsert from replacing a known time with the zero time.
  const std::string modified =
      entry.ModifiedAt.IsZero() ? std::string() : FormatRFC3339Nano(entry.ModifiedAt);
  return RunBrowse(browse_stmt_, JoinSlash(parts, n - 1), parts[n - 1], p, entry.Size, is_dir,
                   modified);
}

Result<> FileInserter::Commit() {
  if (rolled_back_) return Error(ErrTransactionDone);
  if (db_ == nullptr || committed_) return {};
  // Closed before COMMIT so that a close failure can still roll everything back.
  for (Statement* stmt : {&file_stmt_, &chunk_stmt_, &browse_stmt_}) {
    if (auto closed = stmt->Close(); !closed) {
      Rollback();
      return closed.error();
    }
  }
  // On failure committed_ stays false, so the destructor still attempts a rollback.
  KV_TRY(sqlitecrypto::Exec(db_, "COMMIT"));
  committed_ = true;
  return {};
}

void FileInserter::Rollback() {
  if (db_ == nullptr || committed_ || rolled_back_) return;
  (void)file_stmt_.Close();
  (void)chunk_stmt_.Close();
  (void)browse_stmt_.Close();
  // SQLite can end a transaction by itself after some errors; a ROLLBACK would then fail, so
  // autocommit is asked first.
  if (sqlite3_get_autocommit(db_) == 0) (void)sqlitecrypto::Exec(db_, "ROLLBACK");
  rolled_back_ = true;
}

}  // namespace kv::repository
