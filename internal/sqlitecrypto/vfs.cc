/*
 * Implements a SQLite VFS that encrypts what it stores. New derives the cipher, fills in the
 * callback table and registers it; SQLite then calls VfsOpen, which opens a descriptor, hands it
 * to an EncFile and installs kIoMethods. From then on the File* callbacks pass SQLite's plaintext
 * to that EncFile and turn its results into SQLite codes. The FS travels in pAppData, which is how
 * VfsOpen reaches the cipher, while deletion, access checks and path building work on the file
 * system directly.
 */
#include "internal/sqlitecrypto/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/base/native_file.h"
#include "internal/base/random.h"
#include "internal/sqlitecrypto/sqlite_error.h"
#include "internal/sqlitecrypto/vfs_internal.h"

namespace kv::sqlitecrypto {
namespace {

using internal::EncFile;

std::atomic<std::uint64_t> g_vfs_counter{0};

// The sqlite3_file that SQLite allocates for us; `file` is null until xOpen succeeds.
struct SqliteFile {
  // Must stay the first member: SQLite knows only the sqlite3_file pointer, and the casts in this
  // file rely on both having the same address.
  sqlite3_file base;
  EncFile* file;
};

EncFile& File(sqlite3_file* f) { return *reinterpret_cast<SqliteFile*>(f)->file; }
FS& Fs(sqlite3_vfs* vfs) { return *static_cast<FS*>(vfs->pAppData); }
sqlite3_vfs* DefaultVfs() { return sqlite3_vfs_find(nullptr); }

// The EncFile is freed even when its Close fails; the failure only changes the code that SQLite
// sees.
int FileClose(sqlite3_file* f) {
  auto* sf = reinterpret_cast<SqliteFile*>(f);
  auto closed = sf->file->Close();
  delete sf->file;
  sf->file = nullptr;
  return closed ? SQLITE_OK : SQLITE_IOERR_CLOSE;
}

int FileRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 offset) {
  std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::size_t>(amt));
  auto n = File(f).ReadAt(out, static_cast<std::uint64_t>(offset));
  if (!n) return SQLITE_IOERR_READ;
  // SQLite requires the unread rest of the buffer to be zeroed on a short read. Reading the
  // 100-byte database header of an empty file gives *n = 0, so 100 zeros and
  // SQLITE_IOERR_SHORT_READ.
  if (*n < out.size()) {
    std::memset(out.data() + *n, 0, out.size() - *n);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int FileWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 offset) {
  std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(buf),
                                   static_cast<std::size_t>(amt));
  auto n = File(f).WriteAt(in, static_cast<std::uint64_t>(offset));
  // The count needs no check, because WriteAt reports a short write as an error.
  return n ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int FileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return File(f).Truncate(size) ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int FileSync(sqlite3_file* f, int) { return File(f).Sync() ? SQLITE_OK : SQLITE_IOERR_FSYNC; }

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  auto n = File(f).Size();
  if (!n) return SQLITE_IOERR_FSTAT;
  *size = *n;
  return SQLITE_OK;
}

// Lock requests are granted without recording anything, so this layer does not keep connections to
// the same file apart, and FileCheckReservedLock reports no lock.
int FileLock(sqlite3_file*, int) { return SQLITE_OK; }
int FileUnlock(sqlite3_file*, int) { return SQLITE_OK; }
int FileCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
// SQLITE_NOTFOUND tells SQLite that the request is not handled here, so it falls back to its own
// behaviour.
int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
// A write rewrites whole data units, so the unit (4096 bytes for databases, 512 otherwise) is what
// SQLite should treat as a sector.
int FileSectorSize(sqlite3_file* f) { return static_cast<int>(File(f).unit()); }
int FileDeviceCharacteristics(sqlite3_file*) {
  return SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_SAFE_APPEND;
}

// Without the shared-memory methods SQLite can use write-ahead logging only in exclusive locking
// mode.
const sqlite3_io_methods kIoMethods = {
    1,  // iVersion: no shared memory, no memory mapping
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// An empty TMPDIR counts as unset.
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Creates a new temporary file "kelvora-sqlite-tmp-<random>" exclusively.
int CreateTempFile(std::string* path) {
  const std::string dir = TempDir();
  // The name carries 32 random bits and O_EXCL refuses an existing file, so a collision just leads
  // to another try. Any other error, such as a missing directory, ends the loop at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate =
        dir + "/kelvora-sqlite-tmp-" + std::to_string(static_cast<std::uint32_t>(RandomUint64()));
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int VfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* sf = reinterpret_cast<SqliteFile*>(f);
  // SQLite calls xClose after a failed xOpen if pMethods is set. Clearing it first lets the early
  // returns below leave nothing for FileClose to touch.
  sf->base.pMethods = nullptr;
  sf->file = nullptr;
  std::string path;
  bool delete_on_close = false;
  UniqueFd fd;
  // SQLite passes a null name when it wants a temporary file of its own; such a file is removed on
  // close whatever the flags say.
  if (name != nullptr) {
    path = CleanNativePath(name);
    int oflags = (flags & SQLITE_OPEN_READONLY) ? O_RDONLY : O_RDWR;
    if (flags & SQLITE_OPEN_CREATE) oflags |= O_CREAT;
    if (flags & SQLITE_OPEN_EXCLUSIVE) oflags |= O_EXCL;
    // A catalog or journal is never reached through a link, and is a plain file.
    fd = UniqueFd(::open(path.c_str(), oflags | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st;
    // The type is checked on the open descriptor rather than the path, so the file checked is the
    // file used.
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd = UniqueFd();
    delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  } else {
    fd = UniqueFd(CreateTempFile(&path));
    delete_on_close = true;
  }
  if (!fd.valid()) return SQLITE_CANTOPEN;
  // The descriptor is only lent at this point: if the allocation fails, `fd` still owns it.
  // Ownership passes with the Release below.
  sf->file = new (std::nothrow) EncFile(Fs(vfs).cipher(), fd.get(), internal::KindFromFlags(flags),
                                        std::move(path), delete_on_close);
  if (sf->file == nullptr) return SQLITE_NOMEM;
  (void)fd.Release();  // the file owns it now
  // Set last, since from here on SQLite may call FileClose, which needs sf->file.
  sf->base.pMethods = &kIoMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// A file that is already gone still gets its directory synced when asked, and is then reported
// with the separate NOENT code. A failure to open or sync the directory is ignored.
int VfsDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  std::string path = CleanNativePath(name);
  bool missing = false;
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) return SQLITE_IOERR_DELETE;
    missing = true;
  }
  if (sync_dir) {
    const std::size_t slash = path.find_last_of('/');
    // "/a/b" syncs "/a", "/b" syncs "/", and a bare "b" syncs the current directory.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
  }
  return missing ? SQLITE_IOERR_DELETE_NOENT : SQLITE_OK;
}

int VfsAccess(sqlite3_vfs*, const char* name, int question, int* out) {
  struct stat st;
  if (::stat(name, &st) != 0) {
    // A missing file, or a path that runs through a non-directory, is a valid answer of "no"
    // rather than an I/O error.
    if (errno == ENOENT || errno == ENOTDIR) {
      *out = 0;
      return SQLITE_OK;
    }
    return SQLITE_IOERR_ACCESS;
  }
  switch (question) {
    case SQLITE_ACCESS_EXISTS:
      *out = 1;
      break;
    case SQLITE_ACCESS_READWRITE:
      *out = S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
      break;
    case SQLITE_ACCESS_READ:
      *out = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
      break;
    default:
      *out = 1;
  }
  return SQLITE_OK;
}

// Makes the name absolute and cleans it: "x.db" in "/work" becomes "/work/x.db". An empty name
// stays empty. The result must fit with its NUL, so n_out = 512 admits at most 511 bytes.
int VfsFullPathname(sqlite3_vfs*, const char* name, int n_out, char* out) {
  std::string path = name;
  if (!path.empty()) {
    if (!path.starts_with('/')) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return SQLITE_CANTOPEN;
      path = std::string(cwd) + "/" + path;
    }
    path = CleanNativePath(path);
  }
  if (path.size() + 1 > static_cast<std::size_t>(n_out)) return SQLITE_CANTOPEN;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return SQLITE_OK;
}

// Randomness, sleep, time and the last-error query come from SQLite's default VFS.
void* VfsDlOpen(sqlite3_vfs*, const char* name) {
  return DefaultVfs()->xDlOpen(DefaultVfs(), name);
}
void VfsDlError(sqlite3_vfs*, int n, char* msg) { DefaultVfs()->xDlError(DefaultVfs(), n, msg); }
void (*VfsDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return DefaultVfs()->xDlSym(DefaultVfs(), h, sym);
}
void VfsDlClose(sqlite3_vfs*, void* h) { DefaultVfs()->xDlClose(DefaultVfs(), h); }
int VfsRandomness(sqlite3_vfs*, int n, char* out) {
  return DefaultVfs()->xRandomness(DefaultVfs(), n, out);
}
int VfsSleep(sqlite3_vfs*, int us) { return DefaultVfs()->xSleep(DefaultVfs(), us); }
int VfsCurrentTime(sqlite3_vfs*, double* t) { return DefaultVfs()->xCurrentTime(DefaultVfs(), t); }
int VfsGetLastError(sqlite3_vfs*, int n, char* msg) {
  return DefaultVfs()->xGetLastError(DefaultVfs(), n, msg);
}
int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
  return DefaultVfs()->xCurrentTimeInt64(DefaultVfs(), t);
}

}  // namespace

FS::~FS() { (void)Close(); }

Result<> FS::Close() {
  // The flag is taken before unregistering, so two concurrent calls cannot both reach SQLite, and
  // a failed unregistration is not tried again.
  if (closed_.exchange(true)) return {};
  int rc = sqlite3_vfs_unregister(&vfs_);
  if (rc != SQLITE_OK) return SqliteError(rc, "unregister vfs " + name_);
  return {};
}

Result<std::unique_ptr<FS>> New(ByteView metadata_key) {
  KV_ASSIGN_OR_RETURN(auto cipher, NewPageCipher(metadata_key));
  // Done before the lookup, so that a failed initialization gets its own error instead of looking
  // like a missing default VFS.
  if (sqlite3_initialize() != SQLITE_OK) return Error("sqlite: initialize failed");
  sqlite3_vfs* base = DefaultVfs();
  if (base == nullptr) return Error("sqlite: no default vfs");
  // fetch_add returns the old value, so the first VFS is number 1. A number spent on a failed
  // registration is not used again.
  const std::uint64_t n = g_vfs_counter.fetch_add(1) + 1;
  std::unique_ptr<FS> fs(new FS());
  fs->name_ = "kelvora-xts-" + std::to_string(n);
  fs->cipher_ = std::move(cipher);
  sqlite3_vfs& v = fs->vfs_;
  // Version 2 is what makes SQLite use xCurrentTimeInt64.
  v.iVersion = 2;
  // SQLite allocates this many bytes per open file, which must cover the EncFile pointer behind
  // the base.
  v.szOsFile = sizeof(SqliteFile);
  v.mxPathname = base->mxPathname;
  // SQLite keeps this pointer, pAppData and the address of vfs_ itself, so the FS must stay at its
  // heap address and name_ must not change while registered.
  v.zName = fs->name_.c_str();
  v.pAppData = fs.get();
  v.xOpen = VfsOpen;
  v.xDelete = VfsDelete;
  v.xAccess = VfsAccess;
  v.xFullPathname = VfsFullPathname;
  v.xDlOpen = VfsDlOpen;
  v.xDlError = VfsDlError;
  v.xDlSym = VfsDlSym;
  v.xDlClose = VfsDlClose;
  v.xRandomness = VfsRandomness;
  v.xSleep = VfsSleep;
  v.xCurrentTime = VfsCurrentTime;
  v.xGetLastError = VfsGetLastError;
  v.xCurrentTimeInt64 = VfsCurrentTimeInt64;
  int rc = sqlite3_vfs_register(&v, /*makeDflt=*/0);
  if (rc != SQLITE_OK) {
    // Nothing was registered, so this keeps ~FS from trying to unregister it.
    fs->closed_ = true;
    return SqliteError(rc, "register vfs " + fs->name_);
  }
  return fs;
}

}  // namespace kv::sqlitecrypto
