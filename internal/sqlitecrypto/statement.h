#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kv::sqlitecrypto {

// A prepared statement: owns the sqlite3_stmt and finalizes it on destruction.
// Values always go in through Bind*, never into the SQL text. A statement is used
// by one thread at a time; several statements of one serialized connection may be
// used from several threads at once.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares the one statement in `sql`; SQLite's error on failure.
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  // Binds parameter `index` (from 1).
  Result<> BindInt64(int index, std::int64_t value);
  Result<> BindText(int index, std::string_view value);
  Result<> BindNull(int index);

  // Runs the statement one step: true when a row is ready, false when done. On
  // failure the statement is reset, so it can be run again or closed cleanly.
  Result<bool> Step();
  // Runs the statement to its end, ignoring rows, then resets it and clears its
  // bindings for the next use.
  Result<> Run();
  // Makes the statement ready for another run and clears its bindings.
  void Reset();

  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  std::int64_t ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // The column as text (NULL gives the empty text).
  std::string ColumnText(int col) const;

  // Finalizes the statement; idempotent. Returns a failure that finalizing reports.
  Result<> Close();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<> BindResult(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares and runs the one statement in `sql` without arguments, ignoring rows.
Result<> Exec(sqlite3* db, std::string_view sql);

}  // namespace kv::sqlitecrypto
