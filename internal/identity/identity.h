#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/platform/fs/file_system.h"

namespace kv::identity {

// This PC's machine ID from the machine_id file at native `path`: the file's text
// without trailing line ends and blanks, exactly as read, once it parses as a UUID
// (36-character, 32-digit, braced or "urn:uuid:" form; its three parse errors are
// returned unchanged). A missing file gets a new random ID in lower-case canonical
// form and a line feed; the file is published complete and only when still missing,
// so of concurrent callers in any number of processes one ID wins and every caller
// returns it. Any other failure, "empty file" included, is returned and no ID is made.
Result<std::string> Ensure(const std::string& path);
Result<std::string> Ensure(const std::string& path, platform::FileSystem& fs,
                           RandomSource& random = SecureRandom());

// The outcome of Reset: the new ID, kept even when writing it failed.
struct ResetResult {
  std::string id;
  Result<> written;
};

// Replaces the machine_id file at `path` with a new random ID in lower-case
// canonical form and a line feed (AtomicWrite, 0600).
ResetResult Reset(const std::string& path);
ResetResult Reset(const std::string& path, platform::FileSystem& fs,
                  RandomSource& random = SecureRandom());

}  // namespace kv::identity
