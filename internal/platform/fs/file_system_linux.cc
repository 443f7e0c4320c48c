#include <fcntl.h>
#include <linux/capability.h>
#include <linux/msdos_fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/core/native_read.h"
#include "internal/platform/fs/file_system.h"

namespace kv::platform {
namespace {

std::atomic<const ServerCreate*> server_create{nullptr};

// The most that one sendfile(2) call moves.
constexpr std::uint64_t kSendfileMost = 0x7ffff000;

// ntfs-3g exposes the real attribute word of an NTFS file under this name.
constexpr char kNtfsAttributesXattr[] = "system.ntfs_attrib_be";

// The attribute bits a FAT directory entry holds (ATTR_RO, ATTR_HIDDEN, ATTR_SYS,
// ATTR_ARCH); they are the same bits in the Windows word.
constexpr std::uint32_t kFatAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Whether errno value `err` says that the file system cannot do the operation at
// all (no extended attributes, no permission bits), as opposed to refusing it.
bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// An open descriptor of a regular file or folder for the FAT attribute controls;
// -1 for anything else or when it does not open.
int OpenForAttributes(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

// The attribute byte of a file on a FAT volume (FAT_IOCTL_GET_ATTRIBUTES), or
// nothing when the file system is no FAT.
std::optional<std::uint32_t> FatAttributes(int fd) {
  std::uint32_t attr = 0;
  if (fd < 0 || ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attr) != 0) return std::nullopt;
  return attr;
}

class LinuxFile final : public WritableFile {
 public:
  LinuxFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<> Write(ByteView bytes) override {
    KV_TRY(CheckOpen());
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrorFromErrno(errno, "write " + path_);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<> SetPermission(int permission) override {
    KV_TRY(CheckOpen());
    if (::fchmod(fd_, static_cast<mode_t>(permission)) != 0) {
      return ErrorFromErrno(errno, "chmod " + path_);
    }
    return {};
  }

  Result<> Flush() override {
    KV_TRY(CheckOpen());
    if (::fsync(fd_) != 0) return ErrorFromErrno(errno, "sync " + path_);
    return {};
  }

  void StartWriteback(std::uint64_t bytes) override {
    if (fd_ < 0 || bytes <= written_back_) return;
    // Only the part not yet started; an error here comes again with the flush.
    (void)::sync_file_range(fd_, static_cast<off64_t>(written_back_),
                            static_cast<off64_t>(bytes - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = bytes;
  }

  Result<std::uint64_t> WriteFrom(int fd, std::uint64_t offset, std::uint64_t bytes) override {
    KV_TRY(CheckOpen());
    off_t at = static_cast<off_t>(offset);
    for (;;) {
      const ssize_t n = ::sendfile(fd_, fd, &at, std::min(bytes, kSendfileMost));
      if (n >= 0) return static_cast<std::uint64_t>(n);
      if (errno == EINTR) continue;
      // A pair of files the system cannot copy between: the caller copies.
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return Win32Error(ERROR_NOT_SUPPORTED, "write " + path_);
      }
      return ErrorFromErrno(errno, "write " + path_);
    }
  }

  Result<> Close() override {
    KV_TRY(CheckOpen());
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close(2) whatever it returns; EINTR is no failure.
    if (::close(fd) != 0 && errno != EINTR) return ErrorFromErrno(errno, "close " + path_);
    return {};
  }

 private:
  Result<> CheckOpen() const {
    if (fd_ < 0) return Win32Error(ERROR_INVALID_HANDLE, "file " + path_);
    return {};
  }

  int fd_;
  std::string path_;
  std::uint64_t written_back_ = 0;  // bytes whose writeback was started
};

Result<std::uint32_t> ReadWord(const std::string& path, const char* name, bool big_endian) {
  std::uint8_t buf[4];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return ErrorFromErrno(errno);
  if (n != 4) return Win32Error(ERROR_FILE_CORRUPT);
  if (big_endian) {
    return (std::uint32_t{buf[0]} << 24) | (std::uint32_t{buf[1]} << 16) |
           (std::uint32_t{buf[2]} << 8) | std::uint32_t{buf[3]};
  }
  return GetLE32(buf);
}

class LinuxFileSystem final : public FileSystem {
 public:
  Result<> MakeFolders(const std::string& path, int mode) override {
    if (path.empty()) return Win32Error(ERROR_PATH_NOT_FOUND, "mkdir " + path);
    std::size_t pos = 0;
    for (;;) {
      std::size_t slash = path.find('/', pos);
      std::string prefix = path.substr(0, slash);
      pos = slash == std::string::npos ? path.size() : slash + 1;
      if (!prefix.empty() && prefix != "." && prefix != "..") {
        KV_TRY(MakeOne(prefix, mode));
      }
      if (slash == std::string::npos) break;
    }
    return {};
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        int mode) override {
    // A share whose client cannot create exclusively: the server decides.
    const ServerCreate* server = server_create.load(std::memory_order_acquire);
    if (server != nullptr && server->serves(path)) return server->create(path);
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return ErrorFromErrno(errno, "open " + path);
    return std::unique_ptr<WritableFile>(new LinuxFile(fd, path));
  }

  Result<> FlushFolder(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno, "open " + path);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return ErrorFromErrno(err, "sync " + path);
    return {};
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrorFromErrno(errno, "rename " + from + " " + to);
    }
    return {};
  }

  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    const std::string context = "rename " + from + " " + to;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return NoReplaceError(err, context);
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return NoReplaceError(errno, context);
    if (::unlink(from.c_str()) != 0) return ErrorFromErrno(errno, context);
    return {};
  }

  Result<> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrorFromErrno(errno, "remove " + path);
    return {};
  }

  Result<Bytes> ReadFile(const std::string& path) override { return ReadNativeFile(path); }

  Result<std::uint32_t> GetAttributes(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
    if (auto ntfs = ReadWord(path, kNtfsAttributesXattr, true)) return *ntfs;
    std::uint32_t word = 0;
    const int fd = OpenForAttributes(path, st);
    const std::optional<std::uint32_t> fat = FatAttributes(fd);
    if (fd >= 0) ::close(fd);
    if (fat) {
      word = *fat & kFatAttributeBits;
    } else if (auto stored = ReadWord(path, kAttributesXattr, false)) {
      word = *stored;
    } else if (stored.error().code() != std::error_code(ENODATA, std::generic_category()) &&
               Win32CodeOf(stored.error()) != ERROR_NOT_SUPPORTED) {
      return stored.error();
    }
    word &= ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    if (S_ISDIR(st.st_mode)) {
      word |= FILE_ATTRIBUTE_DIRECTORY;
    } else if ((st.st_mode & 0222) == 0) {
      word |= FILE_ATTRIBUTE_READONLY;
    }
    if (word & ~FILE_ATTRIBUTE_NORMAL) word &= ~FILE_ATTRIBUTE_NORMAL;
    if (word == 0) word = FILE_ATTRIBUTE_NORMAL;
    return word;
  }

  Result<> SetAttributes(const std::string& path, std::uint32_t attributes) override {
    // As SetFileAttributesW on a link sets the link's own attributes, a final link
    // is never followed: it holds no attributes here, so nothing is changed. The
    // file is opened once and changed through that descriptor, so that a name
    // swapped for a link meanwhile cannot redirect the change.
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0) return ErrorFromErrno(errno);
    if (S_ISLNK(lst.st_mode)) return {};
    if (!S_ISREG(lst.st_mode) && !S_ISDIR(lst.st_mode)) {
      return Win32Error(ERROR_ACCESS_DENIED);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == ELOOP) return {};
      return ErrorFromErrno(errno);
    }
    struct stat st;
    Result<> result;
    if (::fstat(fd, &st) != 0) {
      result = ErrorFromErrno(errno);
    } else if (st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) {
      // Replaced between the two looks; what is there now is not what was named.
      result = Win32Error(ERROR_ACCESS_DENIED);
    } else {
      result = SetAttributesOf(fd, st, attributes);
    }
    ::close(fd);
    return result;
  }

  Result<std::uint32_t> EnableBackupPrivilege() override {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      return ErrorFromErrno(errno, "OpenProcessToken");
    }
    const bool held = data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32));
    return held ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED;
  }

 private:
  static Result<> MakeOne(const std::string& dir, int mode) {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return ErrorFromErrno(ENOTDIR, "mkdir " + dir);
    }
    return ErrorFromErrno(err, "mkdir " + dir);
  }

  static Result<> ChmodIfSupported(int fd, mode_t old_mode, mode_t mode) {
    if ((old_mode & 07777) == mode) return {};
    if (::fchmod(fd, mode) != 0 && !Unsupported(errno)) return ErrorFromErrno(errno);
    return {};
  }

  // SetAttributes on the open regular file or folder `fd` whose status is `st`.
  static Result<> SetAttributesOf(int fd, const struct stat& st, std::uint32_t attributes) {
    attributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    std::uint8_t be[4] = {
        static_cast<std::uint8_t>(attributes >> 24), static_cast<std::uint8_t>(attributes >> 16),
        static_cast<std::uint8_t>(attributes >> 8), static_cast<std::uint8_t>(attributes)};
    if (::fgetxattr(fd, kNtfsAttributesXattr, nullptr, 0) >= 0) {
      if (::fsetxattr(fd, kNtfsAttributesXattr, be, sizeof be, 0) != 0) {
        return ErrorFromErrno(errno);
      }
      return {};
    }
    // A FAT volume keeps the bits it has in the directory entry (read-only there
    // is also the write permission); the others are not kept, as on Windows.
    if (const auto old = FatAttributes(fd)) {
      std::uint32_t attr = (*old & ~kFatAttributeBits) | (attributes & kFatAttributeBits);
      if (attr != *old && ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attr) != 0) {
        return ErrorFromErrno(errno);
      }
      return {};
    }
    const bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
    mode_t mode = st.st_mode & 07777;
    if (!S_ISDIR(st.st_mode)) mode = read_only ? (mode & ~0222) : (mode | 0200);
    // Writing a user attribute needs write permission, so the write bit goes first
    // when it is restored and last when it is taken away. A file system without
    // permission bits or extended attributes keeps what it can; that is no failure.
    if (!read_only) KV_TRY(ChmodIfSupported(fd, st.st_mode, mode));
    std::uint8_t le[4];
    PutLE32(le, attributes);
    if (::fsetxattr(fd, kAttributesXattr, le, sizeof le, 0) != 0 && !Unsupported(errno)) {
      return ErrorFromErrno(errno);
    }
    if (read_only) KV_TRY(ChmodIfSupported(fd, st.st_mode, mode));
    return {};
  }

  static Error NoReplaceError(int err, const std::string& context) {
    if (err == EEXIST) return Win32Error(ERROR_ALREADY_EXISTS, context);
    return ErrorFromErrno(err, context);
  }
};

}  // namespace

Result<std::uint64_t> WritableFile::WriteFrom(int, std::uint64_t, std::uint64_t) {
  return Win32Error(ERROR_NOT_SUPPORTED, "write");
}

FileSystem& LocalFileSystem() {
  static LinuxFileSystem* fs = new LinuxFileSystem();
  return *fs;
}

void SetServerCreate(const ServerCreate* route) {
  server_create.store(route, std::memory_order_release);
}

}  // namespace kv::platform
