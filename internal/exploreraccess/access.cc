/*
 * Finds the access mode of a repository folder by writing a probe file into it through the given
 * file system.
 */
#include "internal/exploreraccess/access.h"

#include "internal/base/uuid.h"

namespace kv::exploreraccess {

Mode DetectMode(const std::string& root, platform::FileSystem& fs) {
  std::string dir = root;
  // "/r" and "/r/" both give "/r/.tmp"; an empty root gives the relative ".tmp".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += ".tmp";
  if (!fs.MakeFolders(dir, 0700)) return ModeUser;
  auto id = NewUuidString();
  if (!id) return ModeUser;
  const std::string probe = dir + "/access-" + *id;
  auto file = fs.CreateExclusive(probe, 0600);
  if (!file) return ModeUser;
  bool closed = (*file)->Close().has_value();
  // Runs even when Close failed, so the probe is not left behind needlessly.
  bool removed = fs.Remove(probe).has_value();
  return closed && removed ? ModeAdmin : ModeUser;
}

}  // namespace kv::exploreraccess
