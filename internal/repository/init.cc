#include "internal/repository/init.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/beneath.h"
#include "internal/base/native_file.h"
#include "internal/base/uuid.h"
#include "internal/platform/fs/file_lock.h"
#include "internal/platform/smb/shared_file.h"
#include "internal/repository/new_file.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

constexpr auto kCreatorWait = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(20);

Result<Info> ReadInfoFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(Bytes data, readInfoFile(path));
  return DecodeInfo(AsString(data));
}

Result<Info> NewInfo(std::string_view mode, Clock& clock, RandomSource& random) {
  Info info;
  KV_ASSIGN_OR_RETURN(info.RepositoryID, NewUuidString(random));
  info.FormatVersion = kFormatVersion;
  info.CreatedAt = clock.Now();
  info.WriteMode = std::string(mode);
  return info;
}

// Writes `content` into a new private file in <root>/.tmp, flushed; returns its
// path. A failure removes it again.
Result<std::string> WriteStagedInfo(const std::string& root, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  KV_TRY(MakeDirs(root, 0700));
  KV_TRY(MakeDirsBeneath(root, kProbeDir, 0700));
  for (;;) {
    const std::string name = "." + std::string(kInfoFile) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(counter++);
    const std::string path = JoinPath(ProbeDir(root), name);
    auto fd = OpenFileBeneath(root, std::string(kProbeDir) + "/" + name,
                              O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      if (IsExist(fd.error())) continue;
      return fd.error();
    }
    Result<> first = WriteAll(fd->get(), AsBytes(content), path);
    if (first) first = SyncFd(fd->get(), path);
    Result<> closed = fd->Close();
    if (!first || !closed) {
      ::unlink(path.c_str());
      return first ? closed.error() : first.error();
    }
    return path;
  }
}

// Flushes the folder so that a name just linked or renamed into it survives.
void FlushFolder(const std::string& dir) {
  if (auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY)) (void)SyncFd(fd->get(), dir);
}

// Puts the complete file `staged` in place as `path` only when `path` does not
// exist: a hard link, or where the file system has none a rename that does not
// replace. The staged name is removed in every case. An existing `path` fails
// with the file-exists error.
Result<> PublishNoReplace(const std::string& staged, const std::string& path) {
  Result<> placed;
  if (::link(staged.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) {
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        placed = Error::FromErrno(errno, "publish " + path);
      }
    } else {
      placed = Error::FromErrno(err, "publish " + path);
    }
  }
  ::unlink(staged.c_str());
  if (placed) FlushFolder(ParentDir(path));
  return placed;
}

Result<Info> Create(const std::string& root, std::string_view mode, Clock& clock,
                    RandomSource& random) {
  if (mode != kWriteModeMutable && mode != kWriteModeAppendOnly) {
    return Error(ErrInvalidWriteMode);
  }
  // Without repository.json but with a repository's folders, this is a damaged
  // repository: a new ID would orphan every key registration and generation.
  const std::string path = InfoPath(root);
  for (std::string_view dir : {kObjectsDir, kMachinesDir}) {
    struct stat st;
    if (::lstat(JoinPath(root, dir).c_str(), &st) != 0) continue;
    // A concurrent creator publishes repository.json before it makes the folders.
    if (::lstat(path.c_str(), &st) == 0) return waitForRepositoryInfo(path, kCreatorWait, clock);
    return Error(ErrInfoMissing);
  }
  KV_ASSIGN_OR_RETURN(Info info, NewInfo(mode, clock, random));
  Result<> placed;
  if (platform::OnServerShare(path)) {
    // No links there; the server's exclusive create decides, and nobody reads the
    // file before it is complete.
    placed = writeNewFile(path, AsBytes(EncodeInfo(info)), 0600);
  } else {
    KV_ASSIGN_OR_RETURN(const std::string staged, WriteStagedInfo(root, EncodeInfo(info)));
    placed = PublishNoReplace(staged, path);
  }
  if (!placed) {
    if (IsExist(placed.error())) return waitForRepositoryInfo(path, kCreatorWait, clock);
    return placed.error();
  }
  return info;
}

// An empty repository.json, as a creator that stopped between creating and
// writing it leaves behind: replaced by a complete new one, while an exclusive
// lock on the empty file keeps other repairers (and leases) out. When another
// process got there first, its content is returned.
Result<Info> RepairEmptyInfo(const std::string& root, std::string_view mode, Clock& clock,
                             RandomSource& random) {
  const std::string path = InfoPath(root);
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_RDWR | O_NOFOLLOW));
  auto locked = platform::LockFileEx(
      fd.get(), platform::LOCKFILE_FAIL_IMMEDIATELY | platform::LOCKFILE_EXCLUSIVE_LOCK, 0, 1);
  struct stat held, named;
  const bool still_empty = locked && ::fstat(fd.get(), &held) == 0 &&
                           ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                           held.st_ino == named.st_ino && held.st_size == 0;
  if (!still_empty) return waitForRepositoryInfo(path, kCreatorWait, clock);
  if (mode != kWriteModeMutable && mode != kWriteModeAppendOnly) {
    return Error(ErrInvalidWriteMode);
  }
  KV_ASSIGN_OR_RETURN(Info info, NewInfo(mode, clock, random));
  KV_ASSIGN_OR_RETURN(const std::string staged, WriteStagedInfo(root, EncodeInfo(info)));
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const Error err = Error::FromErrno(errno, "replace " + path);
    ::unlink(staged.c_str());
    return err;
  }
  FlushFolder(root);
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
  for (std::string_view dir : {kObjectsDir, kTempDir, kMachinesDir, kProbeDir}) {
    KV_TRY(MakeDirsBeneath(root, dir, 0700));
  }
  return {};
}

Result<Info> Init(const std::string& root, std::string_view write_mode, Clock& clock,
                  RandomSource& random) {
  if (write_mode.empty()) write_mode = kWriteModeAppendOnly;
  const std::string path = InfoPath(root);
  Info info;
  auto data = readInfoFile(path);
  if (!data) {
    if (!IsNotFound(data.error())) return data.error();
    KV_ASSIGN_OR_RETURN(info, Create(root, write_mode, clock, random));
  } else if (data->empty()) {
    // A creator may still be about to write it; after the wait it is repaired.
    auto waited = waitForRepositoryInfo(path, kCreatorWait, clock);
    if (waited) {
      info = std::move(*waited);
    } else {
      auto size = FileSize(path);
      if (!size || *size != 0) return waited.error();
      KV_ASSIGN_OR_RETURN(info, RepairEmptyInfo(root, write_mode, clock, random));
    }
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
