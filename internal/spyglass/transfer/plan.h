#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace kv::spyglass::transfer {

// One file or folder of a restore plan. JSON keys, in this order: "path", "size",
// "directory", "mode", "modified_at", "attributes".
struct Item {
  // Relative to the destination, elements separated by "/"; in exact mode the
  // file name alone.
  std::string Path;
  // Content length of a file; a folder carries the source's value, unused.
  std::int64_t Size = 0;
  bool Directory = false;
  // The source's mode bits, for information only.
  std::uint32_t Mode = 0;
  // Modification time; the zero time means none.
  Time ModifiedAt;
  // Windows attribute bits to set on the restored file or folder.
  std::uint32_t Attributes = 0;
};

// A restore plan: version 1 and the items in restore order (a folder before what
// lies below it). Sender and receiver check it with the same Validate and map it
// with the same Destination. JSON keys, in this order: "version", "items".
struct Plan {
  int Version = 1;
  std::vector<Item> Items;

  // Checks the plan; pure. Fails with ErrInvalidPlan unless the version is 1,
  // there is at least one item and, in exact mode, exactly one; with ErrUnsafePath
  // at the first item whose size is negative, whose path holds ":", NUL or "\",
  // whose Windows form is not a local path (IsLocalPath), or, outside exact mode,
  // whose Windows form cleans to "." (the destination itself); with
  // ErrDuplicateDestination at the first item whose cleaned, lower-cased Windows
  // form was seen before.
  Result<> Validate(bool exact) const;

  // The absolute Windows path at which item `index` is restored below
  // `destination`: in exact mode `destination` itself, cleaned; otherwise
  // `destination` joined with the item's Windows form and cleaned, which always
  // lies strictly below `destination`. Fails with ErrInvalidDestination unless
  // `destination` is an absolute Windows path (drive or UNC form) and `index` lies
  // within Items; with ErrUnsafePath for an item path that Validate refuses.
  Result<std::string> Destination(std::string_view destination, bool exact,
                                  std::size_t index) const;
};

// True when the Windows path `path` ("\" separators) is local: not empty, not
// beginning with a separator, free of ":", no element naming a Windows device
// (IsReservedName), and, once cleaned, neither ".." nor beginning with "..\".
bool IsLocalPath(std::string_view path);

// True when the path element `name` names a Windows device: CON, PRN, AUX, NUL,
// COM1 to COM9 and LPT1 to LPT9 (superscript one to three counting as digits),
// CONIN$ and CONOUT$, in any letter case, trailing blanks and dots ignored.
// Followed by an extension or a colon and anything ("nul.txt", "COM1:x") it counts
// only where the system resolves such a name to the device
// (platform::ResolvesToDevice); on this platform none does, so "nul.txt" is an
// ordinary file name.
bool IsReservedName(std::string_view name);

// The plan as JSON, keys in record order; times in RFC 3339 with up to nine
// fraction digits.
OrderedJson PlanJson(const Plan& plan);
OrderedJson ItemJson(const Item& item);

// The plan as compact JSON (no white space, no final newline), as plan.json holds it.
std::string EncodePlan(const Plan& plan);

// Decodes a plan from JSON leniently (keys without regard to case, the last
// duplicate wins, unknown keys ignored, missing keys keep their zero values; a
// null document gives an empty plan of version 0). Wrong kinds, numbers that do not
// fit and unreadable times fail with the decoder's text. Does not validate.
Result<Plan> DecodePlan(std::string_view json);
Result<Plan> DecodePlan(const JsonValue& value);

}  // namespace kv::spyglass::transfer
