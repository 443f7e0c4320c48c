#include "internal/spyglass/transfer/stage.h"

#include "internal/platform/file_system.h"
#include "internal/platform/restore_staging.h"
#include "internal/winattr/winattr.h"

namespace kv::spyglass::transfer {

Result<> protectStage(const std::string& folder) { return platform::ProtectStageFolder(folder); }

Result<std::string> NewStageDir() {
  KV_ASSIGN_OR_RETURN(std::string folder, platform::CreateTempFolder(kStageFolderPrefix));
  if (auto protect = protectStage(folder); !protect) {
    (void)platform::RemoveTree(folder);
    return protect.error();
  }
  return folder;
}

void clearReadonly(const std::string& path) {
  (void)winattr::Set(path, platform::FILE_ATTRIBUTE_NORMAL);
}

void RemoveStageDir(const std::string& folder) {
  if (folder.empty()) return;
  clearReadonly(folder + "/" + kStageFileName);
  (void)platform::RemoveTree(folder);
}

}  // namespace kv::spyglass::transfer
