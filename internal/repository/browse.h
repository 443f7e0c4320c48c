#pragma once

// Folder listings over a generation's catalog.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

struct sqlite3;

namespace kv::repository {

// One child in a folder listing.
struct BrowseEntry {
  // The last path component.
  std::string Name;
  // The child's catalog path, "/"-separated.
  std::string Path;
  // Size in bytes; 0 for folders.
  std::int64_t Size = 0;
  bool Dir = false;
  // The zero time when none is known.
  Time ModifiedAt;

  bool operator==(const BrowseEntry&) const = default;
};

// The folder path as a catalog key: every "\" becomes "/" and leading and
// trailing "/" are removed, so "", "/" and "\" all name the top.
std::string browseFolderKey(std::string_view folder);

// The children of `folder` from table browse_entries: folders first, then the
// rest, each by name in byte order. A folder without children, or one that does
// not exist, gives an empty list. A modified_at text that does not parse gives
// the zero time.
Result<std::vector<BrowseEntry>> browseChildrenFromTable(sqlite3* db, std::string_view folder);

// The children of `folder` derived from the files rows of a catalog without a
// browse table: the rows under folder + "/" are read as one range of the
// primary key; partition images, anything under "@partition/" and hidden or
// system entries are skipped; deeper paths make up folders of size 0 and zero
// time unless the folder has a row of its own. Result: the folders by name in
// byte order, then the files in path order.
Result<std::vector<BrowseEntry>> browseChildrenLegacy(sqlite3* db, std::string_view folder,
                                                      bool with_attributes);

}  // namespace kv::repository
