#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kv::repository {

inline constexpr std::string_view kWriteModeAppendOnly = "append_only";
inline constexpr std::string_view kWriteModeMutable = "mutable";
inline constexpr std::int64_t kFormatVersion = 1;

inline constexpr Sentinel ErrUnsupportedFormat{"unsupported repository format"};
inline constexpr Sentinel ErrInvalidRepositoryID{"invalid repository ID"};
inline constexpr Sentinel ErrInvalidRepositoryWriteMode{"invalid repository write mode"};

// The content of repository.json: the repository's identity, written once when the
// repository is created and never changed.
struct Info {
  std::string RepositoryID;  // a random UUID, lower-case canonical form
  std::int64_t FormatVersion = 0;
  Time CreatedAt;         // UTC
  std::string WriteMode;  // "append_only" or "mutable"; both behave alike

  bool operator==(const Info&) const = default;
};

// The file content: the keys repository_id, format_version, created_at (RFC 3339
// UTC with up to nine fraction digits) and write_mode in this order, two-space
// indentation, one "\n" at the end.
std::string EncodeInfo(const Info& info);

// Decodes repository.json leniently: keys without regard to case, the last of
// duplicates wins, unknown keys ignored, missing keys leave zero values. Fails on
// text that is not JSON, on a value of the wrong kind and on a created_at that is
// not an RFC 3339 time; no error text quotes the file's content. Does not validate
// (see validateInfo).
Result<Info> DecodeInfo(std::string_view text);

// The first failing test: FormatVersion not 1 (ErrUnsupportedFormat), RepositoryID
// not a UUID in any accepted form (ErrInvalidRepositoryID), WriteMode neither
// "mutable" nor "append_only", exactly (ErrInvalidRepositoryWriteMode). CreatedAt
// is not examined.
Result<> validateInfo(const Info& info);

// The bytes of the repository.json at `path`, opened without following a link
// there (a link fails with ELOOP, anything but a regular file with "not a regular
// file"); the folders above it are taken as they are. A missing file is the
// not-found error.
Result<Bytes> readInfoFile(const std::string& path);

// Reads, decodes and validates <root>/repository.json; creates nothing. A missing
// file is the not-found error (IsNotFound); a file that does not decode fails at
// once with the decoding error.
Result<Info> LoadInfo(const std::string& root);

}  // namespace kv::repository
