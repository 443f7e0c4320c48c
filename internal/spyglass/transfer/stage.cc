#include "internal/spyglass/transfer/stage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/core/win32.h"
#include "internal/platform/fs/file_system.h"
#include "internal/platform/fs/restore_staging.h"
#include "internal/winattr/winattr.h"

namespace kv::spyglass::transfer {

Result<> protectStage(const std::string& folder) { return platform::ProtectStageFolder(folder); }

namespace {

Result<std::string> NewStageDirIn(const std::string& base) {
  KV_ASSIGN_OR_RETURN(std::string folder, platform::CreateTempFolderIn(base, kStageFolderPrefix));
  if (auto protect = protectStage(folder); !protect) {
    (void)platform::RemoveTree(folder);
    return protect.error();
  }
  return folder;
}

}  // namespace

Result<> StageFolders::Open() {
  const std::string memory = platform::MemoryTempFolder();
  if (!memory.empty()) {
    auto made = NewStageDirIn(memory);
    if (made) {
      memory_ = std::move(*made);
      return {};
    }
  }
  KV_ASSIGN_OR_RETURN(disk_, NewStageDir());
  return {};
}

Result<std::string> StageFolders::PayloadFor(std::int64_t size) {
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  if (!memory_.empty() && size <= kMemoryPayloadMax) {
    // A payload goes into memory only while it takes at most a quarter of the
    // memory the system has free and half of the memory folder's room, with some
    // to spare. The free memory is looked at again once the payloads staged since
    // the last look add up to that quarter, not for every small file.
    if (bytes > allowance_) {
      const std::uint64_t reserve = platform::kMemoryTempMinFree;
      const std::uint64_t room = platform::FreeBytes(memory_);
      const std::uint64_t available = platform::AvailableMemory();
      const std::uint64_t by_room = room > reserve / 2 ? (room - reserve / 2) / 2 : 0;
      const std::uint64_t by_memory = available > reserve ? (available - reserve) / 4 : 0;
      allowance_ = std::min(by_room, by_memory);
    }
    if (bytes <= allowance_) {
      allowance_ -= bytes;
      return memory_ + "/" + kStageFileName;
    }
  }
  if (disk_.empty()) {
    KV_ASSIGN_OR_RETURN(disk_, NewStageDir());
  }
  return disk_ + "/" + kStageFileName;
}

void StageFolders::Remove() {
  RemoveStageDir(memory_);
  RemoveStageDir(disk_);
  memory_.clear();
  disk_.clear();
}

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

Result<> removeStaged(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  clearReadonly(path);
  if (::unlink(path.c_str()) == 0) return {};
  return platform::ErrorFromErrno(errno, "remove " + path);
}

void RemoveStageDir(const std::string& folder) {
  if (folder.empty()) return;
  clearReadonly(folder + "/" + kStageFileName);
  (void)platform::RemoveTree(folder);
}

}  // namespace kv::spyglass::transfer
