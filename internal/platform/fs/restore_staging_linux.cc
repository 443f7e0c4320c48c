/*
 * Linux side of the restore's stage handling: it picks a disk or memory-backed base, makes private
 * folders in it, reads path kinds, stamps times and removes trees. The functions keep no state
 * between calls, and the base lookups read TMPDIR afresh. Failed file operations turn errno into
 * an Error, whereas the size queries answer 0 and the memory folder lookup an empty string.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/restore_staging.h"

namespace kv::platform {
namespace {

PathKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::kFile;
  if (S_ISDIR(mode)) return PathKind::kFolder;
  if (S_ISLNK(mode)) return PathKind::kLink;
  return PathKind::kOther;
}

}  // namespace

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

Result<std::string> CreateTempFolder(std::string_view prefix) {
  return CreateTempFolderIn(TempFolder(), prefix);
}

std::string MemoryTempFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return "";
  constexpr char kShm[] = "/dev/shm";
  struct statfs fs;
  // /dev/shm can be an ordinary folder on disk, so the file system type is checked before its free
  // space counts as memory.
  if (::statfs(kShm, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return "";
  if (FreeBytes(kShm) < kMemoryTempMinFree) return "";
  return kShm;
}

std::uint64_t FreeBytes(const std::string& folder) {
  struct statvfs vfs;
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes: 131072 blocks of 4096 bytes give 536870912, exactly
  // kMemoryTempMinFree, which still passes.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::uint64_t AvailableMemory() {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    // Other lines convert nothing and are passed over. "MemAvailable: 2048 kB" sets kib to 2048,
    // returned as 2097152 bytes; without such a line the result stays 0.
    if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

Result<std::string> CreateTempFolderIn(const std::string& base, std::string_view prefix) {
  std::string folder = base;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string pattern = folder + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X in place, so on success pattern is the finished path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return ErrorFromErrno(errno, "mkdir " + folder + "/" + std::string(prefix) + "*");
  }
  return pattern;
}

Result<> ProtectStageFolder(const std::string& folder) {
  // The owner check and the mode change share one descriptor, so both act on the same folder even
  // if the path is renamed in between. A final link fails to open.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return ErrorFromErrno(errno, "SetNamedSecurityInfo " + folder);
  struct stat st;
  int rc = ::fstat(fd.get(), &st);
  int err = errno;
  // Needed for root, whose fchmod would succeed on another user's folder too.
  if (rc == 0 && st.st_uid != ::geteuid()) {
    return Win32Error(ERROR_ACCESS_DENIED, "SetNamedSecurityInfo " + folder);
  }
  if (rc == 0) {
    rc = ::fchmod(fd.get(), 0700);
    // Saved now because closing may change errno.
    err = errno;
  }
  (void)fd.Close();
  if (rc != 0) return ErrorFromErrno(err, "SetNamedSecurityInfo " + folder);
  return {};
}

Result<PathKind> LinkKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno, "lstat " + path);
  return KindOf(st.st_mode);
}

Result<PathKind> FollowKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno, "stat " + path);
  return KindOf(st.st_mode);
}

Result<> SetFileTimes(const std::string& path, Time t) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t.UnixSeconds());
  times[0].tv_nsec = t.Nanosecond();
  times[1] = times[0];
  // With AT_SYMLINK_NOFOLLOW a link gets the times itself and its target keeps its own.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrorFromErrno(errno, "SetFileTime " + path);
  }
  return {};
}

Result<> RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ErrorFromErrno(ec.value(), "remove " + path);
  }
  return {};
}

}  // namespace kv::platform
