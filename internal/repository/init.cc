#include "internal/repository/init.h"

#include "internal/base/native_file.h"
#include "internal/base/uuid.h"
#include "internal/repository/new_file.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

constexpr auto kCreatorWait = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(20);

Result<Info> ReadInfoFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(Bytes data, ReadWholeFile(path));
  return DecodeInfo(AsString(data));
}

Result<Info> Create(const std::string& root, std::string_view mode, Clock& clock,
                    RandomSource& random) {
  if (mode != kWriteModeMutable && mode != kWriteModeAppendOnly) {
    return Error(ErrInvalidWriteMode);
  }
  Info info;
  KV_ASSIGN_OR_RETURN(info.RepositoryID, NewUuidString(random));
  info.FormatVersion = kFormatVersion;
  info.CreatedAt = clock.Now();
  info.WriteMode = std::string(mode);
  const std::string path = InfoPath(root);
  auto written = writeNewFile(path, AsBytes(EncodeInfo(info)), 0600);
  if (!written) {
    if (IsExist(written.error())) return waitForRepositoryInfo(path, kCreatorWait, clock);
    return written.error();
  }
  return info;
}

}  // namespace

Result<Info> waitForRepositoryInfo(const std::string& path, std::chrono::nanoseconds timeout,
                                   Clock& clock) {
  const Time deadline = clock.Now() + timeout;
  for (;;) {
    auto info = ReadInfoFile(path);
    if (info) {
      KV_TRY(validateInfo(*info));
      return info;
    }
    if (clock.Now() > deadline) {
      return info.error().Wrap("repository initialization did not complete");
    }
    clock.Sleep(kPollStep);
  }
}

Result<> ensureRepoLayout(const std::string& root) {
  for (const std::string& dir :
       {ObjectsDir(root), TempDir(root), MachinesDir(root), ProbeDir(root)}) {
    KV_TRY(MakeDirs(dir, 0700));
  }
  return {};
}

Result<Info> Init(const std::string& root, std::string_view write_mode, Clock& clock,
                  RandomSource& random) {
  if (write_mode.empty()) write_mode = kWriteModeAppendOnly;
  const std::string path = InfoPath(root);
  Info info;
  auto data = ReadWholeFile(path);
  if (!data) {
    if (!IsNotFound(data.error())) return data.error();
    KV_ASSIGN_OR_RETURN(info, Create(root, write_mode, clock, random));
  } else if (auto decoded = DecodeInfo(AsString(*data)); !decoded) {
    // A concurrent creator may still be writing it.
    KV_ASSIGN_OR_RETURN(info, waitForRepositoryInfo(path, kCreatorWait, clock));
  } else {
    KV_TRY(validateInfo(*decoded));
    info = std::move(*decoded);
  }
  KV_TRY(ensureRepoLayout(root));
  return info;
}

}  // namespace kv::repository
