#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/sqlitecrypto/vfs.h"

namespace kv::sqlitecrypto {

inline constexpr Sentinel ErrMetadataKeyRequired{"sqlitecrypto: metadata key required"};

// An open encrypted catalog: one serialized SQLite connection and the VFS it
// was opened through. Move-only. Close() (or the destructor) closes the
// connection first and then unregisters the VFS; it may be called any number of
// times. Every statement prepared on the connection must be closed before it.
class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The connection; null once closed. Safe to use from several threads at once.
  sqlite3* get() const { return db_; }
  // The name of the VFS this catalog is open through; empty once closed.
  std::string_view vfs_name() const { return fs_ ? std::string_view(fs_->Name()) : ""; }

  // Closes the connection and unregisters the VFS, ignoring both failures.
  void Close();

 private:
  friend Result<Database> Open(const std::string& path, ByteView metadata_key, bool read_only);
  Database(sqlite3* db, std::unique_ptr<FS> fs) : db_(db), fs_(std::move(fs)) {}

  sqlite3* db_ = nullptr;
  std::unique_ptr<FS> fs_;
};

// Opens the catalog at the native `path` through a fresh encrypted VFS keyed by
// the 32-byte metadata key; with `read_only` the connection cannot write. The
// file is created when it is missing and the connection may write. Fails with
// the errors of New() or "sqlitecrypto: open catalog: <cause>"; after a failure
// nothing stays registered or open. A wrong key is not detected here: the first
// read of the catalog fails with SQLite's "file is not a database".
Result<Database> Open(const std::string& path, ByteView metadata_key, bool read_only);

// Open() for writing; fails with ErrMetadataKeyRequired for an empty key. An
// existing file is opened, not replaced.
Result<Database> Create(const std::string& path, ByteView metadata_key);

// The SQLite URI file name of `path` through the VFS `vfs_name`: "\" becomes "/",
// a UNC path keeps its leading "//" behind "file://", " ", "#", "%" and "?" are
// percent-escaped, then "?vfs=<name>" and, when read-only, "&mode=ro".
std::string DSN(std::string_view path, std::string_view vfs_name, bool read_only);

// Escapes every " ", "#", "%" and "?" as "%" and two upper-case hex digits; every
// other byte stays unchanged.
std::string EscapeSQLiteURIPath(std::string_view path);

}  // namespace kv::sqlitecrypto
