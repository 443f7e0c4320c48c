/*
 * Wraps the life of a SQLite prepared statement: compile, bind, step, read columns, finalize. The
 * usual order is Prepare, Bind*, then Step until it gives false, or Run; after that Reset allows
 * reuse and Close ends it. Where a result code is turned into an error, DbLock is held across both
 * the SQLite call and the reading of its message.
 */
#include "internal/sqlitecrypto/statement.h"

#include "internal/sqlitecrypto/sqlite_error.h"

namespace kv::sqlitecrypto {
namespace {

// Holds the connection's mutex (a no-op outside serialized mode) so that the
// message of a failure is read before another thread's call replaces it.
class DbLock {
 public:
  // SQLite's connection mutex is recursive, so the SQLite calls made under this lock can take it
  // again. A null mutex is accepted and does nothing.
  explicit DbLock(sqlite3* db) : mu_(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(mu_);
  }
  ~DbLock() { sqlite3_mutex_leave(mu_); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* mu_;
};

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    (void)Close();
    // A null stmt_ marks a statement that owns nothing, so clearing it in the source is enough to
    // prevent a second finalize.
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { (void)Close(); }

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  DbLock lock(db);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqliteError(db, rc);
  }
  return Statement(db, stmt);
}

// Callers hold DbLock, so the connection's message still belongs to `rc`.
Result<> Statement::BindResult(int rc) {
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  return {};
}

Result<> Statement::BindInt64(int index, std::int64_t value) {
  DbLock lock(db_);
  return BindResult(sqlite3_bind_int64(stmt_, index, value));
}

Result<> Statement::BindText(int index, std::string_view value) {
  DbLock lock(db_);
  // SQLITE_TRANSIENT makes SQLite copy the text, so `value` need not outlive this call.
  return BindResult(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<> Statement::BindNull(int index) {
  DbLock lock(db_);
  return BindResult(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::Step() {
  DbLock lock(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = SqliteError(db_, rc);
  sqlite3_reset(stmt_);
  return err;
}

Result<> Statement::Run() {
  for (;;) {
    // A failure returns here without clearing the bindings; Step has already reset the statement.
    KV_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  Reset();
  return {};
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnText(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  // The length is asked for after the text, so it counts UTF-8 bytes, and embedded NULs survive.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<> Statement::Close() {
  if (stmt_ == nullptr) return {};
  DbLock lock(db_);
  int rc = sqlite3_finalize(stmt_);
  // Cleared even on failure, because sqlite3_finalize frees the statement whatever it returns.
  stmt_ = nullptr;
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  return {};
}

Result<> Exec(sqlite3* db, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(Statement stmt, Statement::Prepare(db, sql));
  KV_TRY(stmt.Run());
  // Closed explicitly because the destructor would drop a failure.
  return stmt.Close();
}

}  // namespace kv::sqlitecrypto
