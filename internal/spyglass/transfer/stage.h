#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace kv::spyglass::transfer {

// The name of the one staged file a stage folder holds at a time.
inline constexpr char kStageFileName[] = "payload";
// The name pattern of stage folders in the temporary folder ("*" random).
inline constexpr char kStageFolderPrefix[] = "kelvora-restore-";

// Creates a new stage folder "kelvora-restore-*" in the process's temporary folder
// and protects it (protectStage); returns its native path. When the protection
// fails the empty folder is removed again and the protection's error returned.
// The caller owns the folder and removes it (RemoveStageDir) on every way out.
Result<std::string> NewStageDir();

// Gives `folder` the stage folder's protected access list: full control for
// SYSTEM, Administrators and the process's own user, nothing inherited.
Result<> protectStage(const std::string& folder);

// Sets the attributes of the file at native `path` to NORMAL, ignoring failure, so
// that a read-only attribute cannot block its removal.
void clearReadonly(const std::string& path);

// Removes the staged file at native `path`; only when that fails are its
// attributes cleared (clearReadonly) and the removal tried again. Error:
// "remove <path>: <cause>".
Result<> removeStaged(const std::string& path);

// Removes a stage folder and all it holds, clearing the staged file's attributes
// first. Best effort: failures are ignored (the folder is private and temporary).
void RemoveStageDir(const std::string& folder);

// Payloads up to this many bytes are staged in memory when the system has a
// memory-backed temporary folder (platform::MemoryTempFolder) and memory for them
// (StageFolders::PayloadFor); larger ones, and all of them without such a folder,
// are staged on disk.
inline constexpr std::int64_t kMemoryPayloadMax = std::int64_t{1} << 30;

// The stage folders of one restore stream: a stage folder in the memory-backed
// temporary folder for small payloads, when there is one, and one in the
// temporary folder on disk for the others, made when the first of them comes.
// Both are made and protected as NewStageDir makes its folder, and the stream
// still holds one payload at a time in them. Remove (also on destruction) removes
// both, on every way out.
class StageFolders {
 public:
  StageFolders() = default;
  ~StageFolders() { Remove(); }
  StageFolders(const StageFolders&) = delete;
  StageFolders& operator=(const StageFolders&) = delete;

  // Makes the first stage folder: in memory when the system has a memory-backed
  // temporary folder, else on disk. Its failure is NewStageDir's.
  Result<> Open();
  // The path of the stage file for a payload of `size` bytes, in the memory
  // folder when the payload is small and fits there, else in the disk folder.
  Result<std::string> PayloadFor(std::int64_t size);
  void Remove();

 private:
  std::string memory_;           // empty: none
  std::string disk_;             // empty: not made yet
  std::uint64_t allowance_ = 0;  // bytes that may still go into memory before a new look
};

}  // namespace kv::spyglass::transfer
