/*
 * Decides whether a backup may start, in a fixed order: nothing at the pending path, settings that
 * pass validation, then each source path mapped to a native directory. The first failure is
 * returned and ends the check.
 */
#include <sys/stat.h>

#include "internal/job/pipeline.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"

namespace kv::job {

Result<> ValidateStart(const std::string& restore_pending_path, const config::Settings& settings,
                       platform::FileSystem& fs, const platform::MachineDescription* machine) {
  struct stat st {};
  if (!restore_pending_path.empty() && ::stat(restore_pending_path.c_str(), &st) == 0) {
    return Error("restore_pending: resume backup first");
  }
  config::Settings copy = settings;
  copy.NormalizeSources();
  KV_TRY(copy.ValidateForSave());
  for (const std::string& path : copy.SourcePaths.value_or(std::vector<std::string>{})) {
    // The file system works on native paths; a volume without one is not accessible.
    auto native = machine ? platform::NativePath(path, *machine) : platform::NativePath(path);
    // A path that cannot be mapped passes its error on without a file system call, so both
    // failures end in the message below.
    auto attributes = native ? fs.GetAttributes(*native) : Result<std::uint32_t>(native.error());
    if (!attributes || (*attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error("source volume is not accessible: " + path);
    }
  }
  return {};
}

}  // namespace kv::job
