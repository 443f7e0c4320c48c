#pragma once

#include <sqlite3.h>

#include <string>
#include <system_error>

#include "internal/base/error.h"

namespace kv::sqlitecrypto {

// The error category of SQLite's (extended) result codes, so that callers can test
// a failure kind with err.Has(SqliteCode(SQLITE_NOTADB)) through any wrapping. Its
// I/O failures (SQLITE_IOERR_*) also match err.Has(std::errc::io_error).
const std::error_category& SqliteCategory();
inline std::error_code SqliteCode(int rc) { return {rc, SqliteCategory()}; }

// An error for result code `rc` whose text is SQLite's message for the connection
// (when `db` is given and holds one for this failure) or for the code.
Error SqliteError(sqlite3* db, int rc);
// The same with `context` in front: "context: message".
Error SqliteError(int rc, std::string_view context);

}  // namespace kv::sqlitecrypto
