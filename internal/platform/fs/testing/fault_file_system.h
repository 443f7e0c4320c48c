#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/fs/file_system.h"

namespace kv::platform::testing {

// The steps of FileSystem and WritableFile that a fault can hit.
enum class FsOp {
  kMakeFolders,
  kCreate,
  kSetPermission,
  kWrite,
  kFlush,
  kClose,
  kFlushFolder,
  kRename,
  kRenameNoReplace,
  kRemove,
  kReadFile,
  kGetAttributes,
  kSetAttributes,
  kEnableBackupPrivilege,
};
inline constexpr std::size_t kFsOpCount = 14;

// A short English name of `op` ("write", "rename", ...), for test traces.
const char* FsOpName(FsOp op);

// A FileSystem that passes every call to `base` except the ones armed to fail,
// which return the armed error instead without reaching `base` (a failing close
// still closes the base file, so nothing leaks). Counts the calls of each step.
// Thread-safe.
class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& base = LocalFileSystem()) : base_(base) {}

  // Makes the `n`th call (1-based, counted from now) of `op` fail with `error`;
  // with `sticky`, that call and every later one fail.
  void FailNth(FsOp op, int n, Error error = DefaultError(), bool sticky = false);
  // Disarms every fault and zeroes the counters.
  void Reset();
  // The calls of `op` since construction or Reset().
  int Calls(FsOp op) const;

  // ERROR_WRITE_FAULT with the context "injected fault".
  static Error DefaultError();

  Result<> MakeFolders(const std::string& path, int mode) override;
  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path, int mode) override;
  Result<> FlushFolder(const std::string& path) override;
  Result<> Rename(const std::string& from, const std::string& to) override;
  Result<> RenameNoReplace(const std::string& from, const std::string& to) override;
  Result<> Remove(const std::string& path) override;
  Result<Bytes> ReadFile(const std::string& path) override;
  Result<std::uint32_t> GetAttributes(const std::string& path) override;
  Result<> SetAttributes(const std::string& path, std::uint32_t attributes) override;
  Result<std::uint32_t> EnableBackupPrivilege() override;

  // Counts a call of `op` and returns the armed error when this call must fail.
  // Used by the files this wrapper hands out.
  std::optional<Error> Hit(FsOp op);

 private:
  struct Fault {
    int at = 0;  // call number that fails; 0 when disarmed
    bool sticky = false;
    std::optional<Error> error;
  };

  FileSystem& base_;
  mutable std::mutex mu_;
  std::array<int, kFsOpCount> calls_{};     // Guarded by mu_.
  std::array<Fault, kFsOpCount> faults_{};  // Guarded by mu_.
};

}  // namespace kv::platform::testing
