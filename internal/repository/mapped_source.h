#pragma once

#include <string>

namespace kv::repository {

// One source volume of a backup run and where it is read from.
struct MappedSource {
  // The volume root as the user names it, such as C:\.
  std::string LogicalRoot;
  // The root of that volume's shadow copy, through which the run reads it
  // (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7\).
  std::string ReadRoot;

  bool operator==(const MappedSource&) const = default;
};

}  // namespace kv::repository
