#pragma once

#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/repository/generation.h"
#include "internal/sqlitecrypto/database.h"

namespace kv::repository {

// A generation's catalog whose bytes are not the ones its manifest recorded
// ("catalog_sha256"): damaged, cut short, or another generation's catalog.
inline constexpr Sentinel ErrCatalogMismatch{"catalog does not match its manifest"};

// The SHA-256 of the file at `path`, as 64 lower-case hex digits. Read errors are
// returned as they are.
Result<std::string> catalogSHA256(const std::string& path);

// Opens the catalog of `generation` read-only (OpenCatalog), after checking its
// bytes against the manifest's CatalogSHA256: a mismatch fails with
// ErrCatalogMismatch ("catalog <path> does not match its manifest"). A manifest
// without the field (written by an older version) is opened unchecked. A check
// that passed is remembered for the same unchanged file (device, inode, size and
// modification time), so that repeated reads of one generation hash it once.
Result<sqlitecrypto::Database> openGenerationCatalog(const Generation& generation,
                                                     ByteView metadata_key);

}  // namespace kv::repository
