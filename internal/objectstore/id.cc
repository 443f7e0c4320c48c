/*
 * Turns object IDs into hex text and repository paths, and parses hex text back into IDs.
 */
#include "internal/objectstore/id.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/objectstore/errors.h"

namespace kv::objectstore {

// The label's explicit length keeps its final zero byte; a length taken from the C string would
// stop at 22.
static_assert(kObjectIDDomain.size() == 23 && kObjectIDDomain.back() == '\0');

std::string IDString(const ObjectID& id) { return HexEncode(id); }

Result<ObjectID> ParseID(std::string_view text) {
  auto bytes = HexDecode(text);
  if (!bytes || bytes->size() != ObjectID{}.size()) return Error(ErrInvalidID);
  ObjectID id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string RelPath(const ObjectID& id) {
  std::string hex = IDString(id);
  return "objects/" + hex.substr(0, 2) + "/" + hex + ".obj";
}

}  // namespace kv::objectstore
