/*
 * Opens a SQLite database through a VFS built from a metadata key and ties the lifetimes of the
 * two together. Open creates the VFS, names it in the URI that DSN builds, and hands both to a
 * Database. From then on the connection must be closed before the VFS goes, an order that Close
 * keeps and move assignment takes over from it.
 */
#include "internal/sqlitecrypto/database.h"

#include <cassert>
#include <cstdio>

#include "internal/sqlitecrypto/sqlite_error.h"

namespace kv::sqlitecrypto {

// Nulling the source's handle leaves it no connection to close, so the handle is closed once.
Database::Database(Database&& o) noexcept : db_(o.db_), fs_(std::move(o.fs_)) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    fs_ = std::move(o.fs_);
    o.db_ = nullptr;
  }
  return *this;
}

void Database::Close() {
  if (db_ != nullptr) {
    int rc = sqlite3_close(db_);
    // A statement left open keeps files of the VFS open; unregistering and freeing
    // the VFS under them would be fatal, so it is kept alive instead.
    assert(rc == SQLITE_OK && "a statement outlived its catalog");
    if (rc != SQLITE_OK) {
      (void)fs_.release();
      db_ = nullptr;
      return;
    }
    db_ = nullptr;
  }
  if (fs_) {
    (void)fs_->Close();
    fs_.reset();
  }
}

std::string EscapeSQLiteURIPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // SQLite decodes %HH in the path, "?" begins the parameters and "#" the fragment: "a b?.db"
    // becomes "a%20b%3F.db".
    if (c == ' ' || c == '#' || c == '%' || c == '?') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DSN(std::string_view path, std::string_view vfs_name, bool read_only) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p.starts_with("//")) p = "//" + p;
  std::string dsn = "file:" + EscapeSQLiteURIPath(p) + "?vfs=" + std::string(vfs_name);
  if (read_only) dsn += "&mode=ro";
  return dsn;
}

Result<Database> Open(const std::string& path, ByteView metadata_key, bool read_only) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<FS> fs, New(metadata_key));
  const std::string dsn = DSN(path, fs->Name(), read_only);
  sqlite3* db = nullptr;
  // For a read-only open, mode=ro in the URI prevails over the read-write and create flags.
  int rc = sqlite3_open_v2(
      dsn.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // The message lives in the handle, so it is read before the close.
    Error cause = SqliteError(db, rc);
    sqlite3_close(db);
    (void)fs->Close();
    return Error("sqlitecrypto: open catalog: " + cause.message(), cause);
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db, std::move(fs));
}

Result<Database> Create(const std::string& path, ByteView metadata_key) {
  // Open makes no such test and passes an empty key on to New.
  if (metadata_key.empty()) return Error(ErrMetadataKeyRequired);
  return Open(path, metadata_key, /*read_only=*/false);
}

}  // namespace kv::sqlitecrypto
