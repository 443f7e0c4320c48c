#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/sqlitecrypto/database.h"

namespace kv::repository {

inline constexpr Sentinel ErrMetadataKeyRequired{"machine metadata key is required"};

// The statements that make a new catalog, in order: no rollback journal, user
// version 5, tables files, chunks and browse_entries and their indexes.
std::span<const std::string_view> CatalogSchemaStatements();

// Opens the catalog (files.sqlite) at the native `path` read-only through the
// encrypted storage keyed by the machine's 32-byte metadata key. Fails with
// ErrMetadataKeyRequired for an empty key and otherwise with the storage layer's
// errors. The returned handle closes the connection and unregisters its storage
// when closed or destroyed.
Result<sqlitecrypto::Database> OpenCatalog(const std::string& path, ByteView metadata_key);

// Creates (or opens, when it exists) the catalog at `path` for writing and makes
// its schema. Fails with ErrMetadataKeyRequired for an empty key, the storage
// layer's errors, or the first failing schema statement's error; on a schema
// failure the catalog has been closed and the file keeps what was made.
Result<sqlitecrypto::Database> CreateCatalog(const std::string& path, ByteView metadata_key);

// Runs CatalogSchemaStatements() in order on `db`; returns the first failure and
// runs nothing after it.
Result<> InitCatalogSchema(sqlite3* db);

}  // namespace kv::repository
