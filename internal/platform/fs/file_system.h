#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::platform {

// Windows file attribute bits (FILE_ATTRIBUTE_*).
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

// The extended attribute that holds a file's Windows attribute word (four bytes,
// little-endian) where the file system has no attribute word of its own.
inline constexpr char kAttributesXattr[] = "user.kelvora.attributes";

// A file opened for writing by FileSystem::CreateExclusive. Not thread-safe. The
// destructor closes a file that was not closed, ignoring the result.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `bytes` at the current position.
  virtual Result<> Write(ByteView bytes) = 0;
  // Sets the file's permission bits (a POSIX mode such as 0600).
  virtual Result<> SetPermission(int permission) = 0;
  // Flushes the file's data and metadata to the device (FlushFileBuffers).
  virtual Result<> Flush() = 0;
  // Starts writing the first `bytes` bytes of the file to the device without
  // waiting, so that a later Flush has less left to wait for. Only a hint: files
  // that cannot do it ignore it.
  virtual void StartWriteback(std::uint64_t /*bytes*/) {}
  // Writes up to `bytes` bytes of the open file `fd`, read from `offset` on, at
  // the current position, copied inside the system without passing through the
  // caller's memory; returns how many were written (0 at the end of `fd`). Files
  // that cannot do it fail with ERROR_NOT_SUPPORTED before writing anything, and
  // the caller copies by itself.
  virtual Result<std::uint64_t> WriteFrom(int fd, std::uint64_t offset, std::uint64_t bytes);
  // Closes the file; every later call fails. The handle is released even when the
  // close reports an error.
  virtual Result<> Close() = 0;
};

// The file operations of the system on native paths, with Windows result codes
// (win32 category; IsNotFound and IsExist see through them). Implementations are
// thread-safe. Consumers take a FileSystem& and default to LocalFileSystem().
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates folder `path` and every missing parent with `mode`. An existing folder
  // is success; an existing non-folder fails.
  virtual Result<> MakeFolders(const std::string& path, int mode) = 0;

  // Creates file `path`, which must not exist (an existing one fails with
  // ERROR_FILE_EXISTS and is left untouched), opened for writing with `mode`. On
  // a share whose client cannot create exclusively the server decides
  // (CreateServerFile).
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                                int mode) = 0;

  // Flushes folder `path` to the device so that names created, renamed or removed
  // in it survive a crash.
  virtual Result<> FlushFolder(const std::string& path) = 0;

  // Renames `from` to `to`, replacing an existing `to` atomically (MoveFileEx with
  // MOVEFILE_REPLACE_EXISTING).
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;

  // Renames `from` to `to` only when `to` does not exist; an existing `to` fails
  // with ERROR_ALREADY_EXISTS and both files stay as they were.
  virtual Result<> RenameNoReplace(const std::string& from, const std::string& to) = 0;

  // Removes file `path`.
  virtual Result<> Remove(const std::string& path) = 0;

  // Reads the whole of file `path`.
  virtual Result<Bytes> ReadFile(const std::string& path) = 0;

  // The Windows attribute word of `path` (GetFileAttributesW): the stored word, with
  // DIRECTORY for a folder and READONLY when the file has no write permission; a
  // file without a stored word reads as NORMAL (or DIRECTORY, or READONLY).
  virtual Result<std::uint32_t> GetAttributes(const std::string& path) = 0;

  // Stores the Windows attribute word of `path` (SetFileAttributesW). READONLY also
  // clears the write permission bits; without it the owner's write bit is restored.
  // On NTFS (ntfs-3g) the file's own word is set, on FAT (vfat) the bits its
  // directory entry has (READONLY, HIDDEN, SYSTEM, ARCHIVE); elsewhere the word is
  // kept in an extended attribute. What a file system cannot hold (no extended
  // attributes, no permission bits) is left out without an error. A final link is
  // not followed: as on Windows the change would be the link's own, and a link
  // holds no attributes here, so nothing changes; anything but a file, a folder
  // or a link fails with ERROR_ACCESS_DENIED. Like
  // the Windows calls, the two attribute operations fail with bare system errors
  // (no path in the text); callers add their context.
  virtual Result<> SetAttributes(const std::string& path, std::uint32_t attributes) = 0;

  // Enables the backup privilege of the process (AdjustTokenPrivileges). Succeeds
  // with the thread's last error: ERROR_SUCCESS when the privilege is held (the
  // effective capability set has CAP_DAC_READ_SEARCH), ERROR_NOT_ALL_ASSIGNED when
  // it is not. Fails only when the process credentials cannot be read.
  virtual Result<std::uint32_t> EnableBackupPrivilege() = 0;
};

// The process-wide Linux stand-in.
FileSystem& LocalFileSystem();

// How CreateExclusive reaches the server of a share whose client keeps no exclusive
// creation there. The share facility sets it when it records such a share, so that
// file operations work on those folders without this package linking it.
struct ServerCreate {
  bool (*serves)(const std::string& path);
  Result<std::unique_ptr<WritableFile>> (*create)(const std::string& path);
};
// Sets the server route for every later CreateExclusive. Thread-safe.
void SetServerCreate(const ServerCreate* route);

}  // namespace kv::platform
