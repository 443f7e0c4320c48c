/*
 * Resolves the generation's folder from checked path components, confirms that the root is a
 * repository, then marks the generation deleted with an exclusively created empty file.
 */
#include "internal/retention/delete_generation.h"

#include <fcntl.h>

#include "internal/base/native_file.h"
#include "internal/repository/info.h"
#include "internal/repository/tree.h"
#include "internal/retention/safe_path.h"

namespace kv::retention {

Result<> DeleteGeneration(const std::string& root, const std::string& machine_id,
                          const std::string& generation_id) {
  KV_ASSIGN_OR_RETURN(const std::string folder,
                      safeRepositoryChild(root, {repository::kMachinesDir, machine_id,
                                                 repository::kGenerationsDir, generation_id}));
  KV_TRY(repository::LoadInfo(root));
  KV_ASSIGN_OR_RETURN(
      UniqueFd fd, OpenFile(repository::TombstonePath(folder), O_WRONLY | O_CREAT | O_EXCL, 0600));
  // Returned rather than dropped, since some file systems report a failure only at close.
  return fd.Close();
}

}  // namespace kv::retention
