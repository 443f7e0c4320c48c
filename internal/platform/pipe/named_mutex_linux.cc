// The Linux stand-in of session-local named mutexes: flock on a per-user lock file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/named_mutex.h"

namespace kv::platform {
namespace {

// The flock belongs to the open file, so destroying the handle closes the descriptor and frees the
// name. A handle built around a closed descriptor frees nothing.
class LockFileMutex final : public MutexHandle {
 public:
  explicit LockFileMutex(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // holds the lock, or none for a mutex that existed already
};

// The folder of the user's lock files when no folder was given.
std::string DefaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/kelvora";
  return "/tmp/kelvora-" + std::to_string(geteuid());
}

// Makes `folder` (0700) when missing and checks that only this user can use it.
Result<> CheckFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrorFromErrno(errno, "CreateMutex");
  }
  struct stat st {};
  // An EEXIST entry can be of any kind, so it is judged here. lstat does not follow links, so a
  // link to a private folder fails S_ISDIR. One group or other bit is enough to refuse: 0750 &
  // 0077 gives 050.
  if (lstat(folder.c_str(), &st) != 0) return ErrorFromErrno(errno, "CreateMutex");
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    return Win32Error(ERROR_ACCESS_DENIED, "CreateMutex");
  }
  return {};
}

class LocalMutexes final : public NamedMutexes {
 public:
  explicit LocalMutexes(std::string folder) : folder_(std::move(folder)) {}

  Result<CreatedMutex> CreateMutex(std::string_view name) override {
    std::string_view bare = name;
    if (bare.starts_with("Local\\")) {
      bare.remove_prefix(6);
    } else if (bare.starts_with("Global\\")) {
      return Win32Error(ERROR_NOT_SUPPORTED, "CreateMutex");
    }
    // The explicit length 3 brings the NUL into the set; a plain literal would end before it.
    // Refusing separators keeps the lock file directly inside the folder.
    if (bare.empty() ||
        bare.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
      return Win32Error(ERROR_INVALID_NAME, "CreateMutex");
    }
    KV_TRY(CheckFolder(folder_));
    const std::string path = folder_ + "/mutex-" + std::string(bare) + ".lock";
    // The file stays behind when the lock is released, so its presence says nothing about the
    // mutex. O_CLOEXEC keeps a program started with exec from inheriting the lock.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return ErrorFromErrno(errno, "CreateMutex");
    int r;
    do {
      // Separate opens conflict even within one process, which is how a second CreateMutex here is
      // noticed. LOCK_NB turns that conflict into EWOULDBLOCK instead of a wait.
      r = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    CreatedMutex created;
    if (r != 0) {
      if (errno != EWOULDBLOCK) return ErrorFromErrno(errno, "CreateMutex");
      created.already_existed = true;
      (void)fd.Close();
    }
    created.handle = std::make_unique<LockFileMutex>(std::move(fd));
    return created;
  }

 private:
  const std::string folder_;
};

}  // namespace

NamedMutexes& LocalNamedMutexes() {
  // The folder is settled on the first call, so later changes to XDG_RUNTIME_DIR have no effect.
  // The object is not destroyed at exit, which keeps the reference valid for late users.
  static auto* mutexes = new LocalMutexes(DefaultFolder());
  return *mutexes;
}

std::unique_ptr<NamedMutexes> NewNamedMutexes(std::string folder) {
  return std::make_unique<LocalMutexes>(std::move(folder));
}

}  // namespace kv::platform
