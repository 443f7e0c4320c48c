#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kv::retention {

// One entry met by WalkTree, as lstat saw it: links are reported as what they
// are (not folders) and never followed.
struct WalkEntry {
  // The native path: the walk's root, or a folder's path + "/" + Name.
  std::string Path;
  // The last element of Path.
  std::string Name;
  bool IsFolder = false;
  // Size in bytes and modification time; zero when the entry could not be examined.
  std::int64_t Size = 0;
  Time ModifiedAt;
};

// What the visitor asks of the walk after an entry without error.
enum class WalkStep {
  kContinue,
  // For a folder: do not descend into it. For other entries the same as kContinue.
  kSkipFolder,
};

// Called once per entry with `err` null, and with `err` set for an entry that
// could not be examined (only Path and Name filled) and, a second time, for a
// folder whose listing failed. Returning an error ends the walk with it;
// returning a step after an error passes the entry over.
using WalkVisitor = std::function<Result<WalkStep>(const WalkEntry& entry, const Error* err)>;

// Visits `root` and everything below it, depth first, a folder before its
// content and the entries of each folder in ascending byte order of their
// names. Symbolic links are never followed, neither as the root nor inside: a
// folder is opened only when it is a folder itself. Returns the first error
// the visitor returns; the walk itself fails in no other way. Entries added or
// removed while the walk runs may or may not be seen.
Result<> WalkTree(const std::string& root, const WalkVisitor& visit);

}  // namespace kv::retention
