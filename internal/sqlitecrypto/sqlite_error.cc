#include "internal/sqlitecrypto/sqlite_error.h"

namespace kv::sqlitecrypto {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int rc) const override { return sqlite3_errstr(rc); }
  // SQLite's I/O failures (SQLITE_IOERR and its extended codes) are the generic I/O
  // error, so that layers below SQLite can tell them by kind without knowing it.
  std::error_condition default_error_condition(int rc) const noexcept override {
    if ((rc & 0xff) == SQLITE_IOERR) return std::errc::io_error;
    return {rc, *this};
  }
};

}  // namespace

const std::error_category& SqliteCategory() {
  static const Category category;
  return category;
}

Error SqliteError(sqlite3* db, int rc) {
  std::string text;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  return Error(SqliteCode(rc), std::move(text));
}

Error SqliteError(int rc, std::string_view context) {
  return Error(SqliteCode(rc), std::string(context) + ": " + sqlite3_errstr(rc));
}

}  // namespace kv::sqlitecrypto
