/*
 * Runs file system steps through counters that can turn a call into an error before the real file
 * system sees it. An override first asks Hit about its step and forwards to base_ only if no error
 * comes back. CreateExclusive wraps the file it gets, so writes, flushes and closes on that file
 * go through the same counters. Counters and faults share one mutex, which Hit releases before the
 * real operation starts.
 */
#include "internal/platform/fs/testing/fault_file_system.h"

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {
namespace {

// Holds the wrapper by reference, so the file system must outlive the files it made. Counts are
// per step, not per file: with the third write armed, two writes to one file and one to another
// reach it.
class FaultInjectingFile final : public WritableFile {
 public:
  FaultInjectingFile(FaultInjectingFileSystem& fs, std::unique_ptr<WritableFile> base)
      : fs_(fs), base_(std::move(base)) {}

  Result<> Write(ByteView bytes) override {
    if (auto err = fs_.Hit(FsOp::kWrite)) return *err;
    return base_->Write(bytes);
  }
  Result<> SetPermission(int permission) override {
    if (auto err = fs_.Hit(FsOp::kSetPermission)) return *err;
    return base_->SetPermission(permission);
  }
  Result<> Flush() override {
    if (auto err = fs_.Hit(FsOp::kFlush)) return *err;
    return base_->Flush();
  }
  Result<> Close() override {
    auto err = fs_.Hit(FsOp::kClose);
    // Closes the base file even when a fault is due; the injected error then hides whatever the
    // real close returned.
    Result<> closed = base_->Close();
    if (err) return *err;
    return closed;
  }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<WritableFile> base_;
};

}  // namespace

const char* FsOpName(FsOp op) {
  // Indexed by the enum value, so the names must stay in FsOp's order; a value outside the enum
  // would read past the array.
  static constexpr const char* kNames[kFsOpCount] = {"make folders",
                                                     "create",
                                                     "set permission",
                                                     "write",
                                                     "flush",
                                                     "close",
                                                     "flush folder",
                                                     "rename",
                                                     "rename no replace",
                                                     "remove",
                                                     "read file",
                                                     "get attributes",
                                                     "set attributes",
                                                     "enable backup privilege"};
  return kNames[static_cast<std::size_t>(op)];
}

Error FaultInjectingFileSystem::DefaultError() {
  return Win32Error(ERROR_WRITE_FAULT, "injected fault");
}

void FaultInjectingFileSystem::FailNth(FsOp op, int n, Error error, bool sticky) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(op);
  // The target is an absolute call number: after 5 calls, n = 2 stores 7. A step holds one fault,
  // so arming it again replaces the earlier one.
  faults_[i] = Fault{calls_[i] + n, sticky, std::move(error)};
}

void FaultInjectingFileSystem::Reset() {
  std::lock_guard lock(mu_);
  // Faults hold absolute call numbers, so zeroing the counters alone would postpone a pending one.
  calls_ = {};
  faults_ = {};
}

int FaultInjectingFileSystem::Calls(FsOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

std::optional<Error> FaultInjectingFileSystem::Hit(FsOp op) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(op);
  // Counted before the fault is looked up, so Calls includes the calls that were made to fail.
  const int call = ++calls_[i];
  const Fault& f = faults_[i];
  if (f.at == 0) return std::nullopt;
  // With at = 7, a plain fault hits call 7 alone; a sticky one hits 7, 8 and later until Reset or
  // a new FailNth.
  if (call == f.at || (f.sticky && call > f.at)) return f.error;
  return std::nullopt;
}

Result<> FaultInjectingFileSystem::MakeFolders(const std::string& path, int mode) {
  if (auto err = Hit(FsOp::kMakeFolders)) return *err;
  return base_.MakeFolders(path, mode);
}

Result<std::unique_ptr<WritableFile>> FaultInjectingFileSystem::CreateExclusive(
    const std::string& path, int mode) {
  if (auto err = Hit(FsOp::kCreate)) return *err;
  // An error from base_ is passed on as it is, but the create has been counted already.
  KV_ASSIGN_OR_RETURN(auto file, base_.CreateExclusive(path, mode));
  return std::unique_ptr<WritableFile>(new FaultInjectingFile(*this, std::move(file)));
}

Result<> FaultInjectingFileSystem::FlushFolder(const std::string& path) {
  if (auto err = Hit(FsOp::kFlushFolder)) return *err;
  return base_.FlushFolder(path);
}

Result<> FaultInjectingFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto err = Hit(FsOp::kRename)) return *err;
  return base_.Rename(from, to);
}

Result<> FaultInjectingFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (auto err = Hit(FsOp::kRenameNoReplace)) return *err;
  return base_.RenameNoReplace(from, to);
}

Result<> FaultInjectingFileSystem::Remove(const std::string& path) {
  if (auto err = Hit(FsOp::kRemove)) return *err;
  return base_.Remove(path);
}

Result<Bytes> FaultInjectingFileSystem::ReadFile(const std::string& path) {
  if (auto err = Hit(FsOp::kReadFile)) return *err;
  return base_.ReadFile(path);
}

Result<std::uint32_t> FaultInjectingFileSystem::GetAttributes(const std::string& path) {
  if (auto err = Hit(FsOp::kGetAttributes)) return *err;
  return base_.GetAttributes(path);
}

Result<> FaultInjectingFileSystem::SetAttributes(const std::string& path,
                                                 std::uint32_t attributes) {
  if (auto err = Hit(FsOp::kSetAttributes)) return *err;
  return base_.SetAttributes(path, attributes);
}

Result<std::uint32_t> FaultInjectingFileSystem::EnableBackupPrivilege() {
  if (auto err = Hit(FsOp::kEnableBackupPrivilege)) return *err;
  return base_.EnableBackupPrivilege();
}

}  // namespace kv::platform::testing
