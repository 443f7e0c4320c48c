#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/repository/reader.h"

namespace kv::retention {

// The verification modes, compared exactly (lower case).
// "quick": the store's reuse check (the object file exists, is encrypted,
// decrypts and decodes, and records the expected ID and logical size).
inline constexpr std::string_view kVerifyModeQuick = "quick";
// "fast": the whole object file is read, decrypted and decoded (sizes,
// checksums and content hash), and must record the expected ID and size.
inline constexpr std::string_view kVerifyModeFast = "fast";
// "full": as "fast", and the keyed object ID is recomputed from the content.
inline constexpr std::string_view kVerifyModeFull = "full";

// The fixed problem kinds of a verification. Each object's problem is reported
// as "<object ID>: <text>".
inline constexpr Sentinel ErrInvalidVerifyMode{"invalid verify mode"};
inline constexpr Sentinel ErrNegativeLogicalSize{"negative logical size"};
inline constexpr Sentinel ErrConflictingLogicalSizes{"conflicting logical sizes"};
inline constexpr Sentinel ErrObjectNotFound{"object not found"};
inline constexpr Sentinel ErrLogicalSizeMismatch{"logical size does not match generation metadata"};

// The report of one verification. It passed when Errors is empty; any entry
// means the generation did not verify.
struct VerifyResult {
  // 1 once the generation's catalog has been listed, else 0.
  int GenerationCount = 0;
  // The number of catalog rows listed.
  std::int64_t FileCount = 0;
  // The number of objects that passed.
  std::int64_t ObjectCount = 0;
  // The sum of the expected logical sizes of the objects that passed, stopping
  // at the largest signed 64-bit value.
  std::int64_t ByteCount = 0;
  // One text per problem, in the order found.
  std::vector<std::string> Errors;

  bool Passed() const { return Errors.empty(); }
};

// Progress of a verification: objects done, objects in total, bytes done and
// bytes in total (bytes are the catalog's expected logical sizes).
using VerifyProgress = std::function<void(std::int64_t objects_done, std::int64_t objects_total,
                                          std::int64_t bytes_done, std::int64_t bytes_total)>;

// Verifies that every object that generation `generation_id` of machine
// `machine_id` refers to is present in the repository and intact, in `mode`
// ("quick", "fast" or "full"; anything else gives the single entry
// "invalid verify mode: <mode>" and reads nothing).
//
// The generation's rows and chunks are listed (Reader::Files) and each distinct
// object ID text is checked once against the logical size the catalog gives it.
// The operation never fails as a whole: a listing failure is the single entry
// with all counts 0, and every problem with an object is an entry of Errors
// (texts in the header comments above and the object store's own texts).
//
// The key files that the machine's backups depend on are checked too, as far as
// the reader's keys and the installation's wrap material allow: every key slot of
// the machine (a slot made without a password is opened and must hold the reader's
// keys), the repository-key file, and the machine's recovery slot against the copy
// in its recovery-info.txt. Each damaged one is the entry
// "<file>: damaged key file: <cause>", the file named below the repository root in
// Windows form (machines\<ID>\encryption\keyslot.1.json). Missing key files are
// not reported.
//
// `progress`, when set, is called on the caller's thread once before the first
// object with (0, objects, 0, bytes) and after every object, passed or not. A
// stop request is honoured before each object: the walk ends and the last entry
// is "context canceled"; it also ends the waits between retries.
//
// Every repository read is retried through transport::RetrySMBOperation, so
// transient SMB failures are ridden out. Takes no lease and writes nothing;
// the caller provides the exclusion it wants (the shared activity lease keeps
// garbage collection away). Holds one object's bytes at a time.
VerifyResult VerifyGenerationReaderWithProgressContext(
    std::stop_token stop, const repository::Reader& reader, const std::string& machine_id,
    const std::string& generation_id, const std::string& mode, const VerifyProgress& progress);

}  // namespace kv::retention
