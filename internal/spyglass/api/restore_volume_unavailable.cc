// The image restore volumes of a build without the partition file-system readers.

#include "internal/spyglass/api/restore_volume.h"

namespace kv::spyglass::api {

Result<std::unique_ptr<RestoreVolume>> restoreVolume(const repository::Reader&,
                                                     const std::string&, const std::string&,
                                                     const std::string&) {
  return Error("partition images cannot be restored in this build");
}

}  // namespace kv::spyglass::api
