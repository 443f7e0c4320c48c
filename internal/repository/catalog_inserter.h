#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/repository/catalog_rows.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {

inline constexpr Sentinel ErrTransactionDone{
    "transaction has already been committed or rolled back"};

// One write transaction over a catalog that adds files rows, their chunks and
// the folder-listing rows (browse_entries) of each entry. All values go in as
// bound parameters. Used from one thread; the catalog has this one writer.
//
// Lifecycle: NewFileInserter begins the transaction; Insert any number of times;
// Commit. Rollback (also run by the destructor) undoes nothing after a successful
// Commit. Because the catalog has no rollback journal, a rolled-back catalog holds
// undefined content and must not be committed to a generation.
class FileInserter {
 public:
  FileInserter() = default;  // An absent inserter: Commit and Rollback do nothing.
  FileInserter(FileInserter&& o) noexcept;
  FileInserter& operator=(FileInserter&& o) noexcept;
  ~FileInserter() { Rollback(); }
  FileInserter(const FileInserter&) = delete;
  FileInserter& operator=(const FileInserter&) = delete;

  // Writes the files row of `entry` (path unchanged, ObjectID NULL when empty,
  // ModifiedAt in RFC 3339 with nanoseconds), one chunks row per chunk in list
  // order, then its browse rows. Returns the first failure, such as a second row
  // for one path or a second chunk with one path and ordinal, or a chunk offset
  // above 2^63-1, which an SQLite integer cannot hold; the transaction
  // stays open for the caller's Rollback. Fails with ErrTransactionDone once the
  // inserter is committed, rolled back or absent.
  Result<> Insert(const FileEntry& entry);

  // Writes the browse rows of `entry`: one folder row per ancestor folder (once
  // per transaction) and one row for the entry itself, with "/" separators. Writes
  // nothing for partition images, paths under "@partition", hidden or system
  // entries, and paths that begin with "/". A second row for one folder only
  // takes a non-empty modification time.
  Result<> InsertBrowseEntries(const FileEntry& entry);

  // Closes the statements and commits. Does nothing once committed (or when
  // absent); fails with ErrTransactionDone after a Rollback. A failure to close a
  // statement rolls the transaction back and is returned; a commit failure is
  // returned with the inserter still uncommitted.
  Result<> Commit();

  // Closes the statements and rolls the transaction back, ignoring failures.
  // Does nothing when absent or committed.
  void Rollback();

  bool committed() const { return committed_; }

 private:
  friend Result<FileInserter> NewFileInserter(sqlite3* db);
  explicit FileInserter(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
  sqlitecrypto::Statement file_stmt_;
  sqlitecrypto::Statement chunk_stmt_;
  sqlitecrypto::Statement browse_stmt_;
  std::unordered_set<std::string> browse_dirs_;
  bool committed_ = false;
  bool rolled_back_ = false;
};

// Begins a transaction on `db` and prepares the three insert statements. On
// failure whatever was prepared is closed, the transaction is rolled back and the
// error returned.
Result<FileInserter> NewFileInserter(sqlite3* db);

}  // namespace kv::repository
