#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/native_file.h"
#include "internal/base/wipe.h"
#include "internal/platform/fs/file_system.h"

// What several PCs that write one shared folder rely on, as Windows gives it over
// SMB: a create that fails when the file exists is decided by the server, a file
// being written cannot be opened or deleted by anyone else, and leases are held on
// the server. Local folders and kernel CIFS mounts give this through the system
// calls themselves (O_EXCL, open file description locks). A share mounted through
// the FUSE client gives neither; for the folders of such a share the operations
// below go to the server directly (libsmbclient), and callers use them there.
namespace kv::platform {

// How a folder of this host reaches its share on the server, for a share mounted
// by a client that keeps no exclusive creation or locks on the server.
struct ServerShare {
  std::string host;
  std::uint16_t port = 0;  // 0: the standard port
  std::string share;
  std::string domain;
  std::string user;  // empty: a guest session
  SecretBytes password;
  int timeout_ms = 10000;
};

// Records that the native folder `mount` holds the files of `share`, replacing an
// earlier record. Called by the network-connection stand-in. Thread-safe.
void RegisterServerShare(const std::string& mount, ServerShare share);

// Forgets the folder `mount` and closes its server session. Thread-safe.
void UnregisterServerShare(const std::string& mount);

// True when the native `path` lies in a folder recorded by RegisterServerShare.
bool OnServerShare(const std::string& path);

// Creates the new file `path` on the server of its share (the FILE_CREATE
// disposition, no sharing) and returns it open for writing: an existing file fails
// with ERROR_FILE_EXISTS (IsExist). Until it is closed no other handle of any
// client can open or delete it. The server applies its own permissions; Flush
// succeeds once the server has acknowledged every write. A path that is not on a
// server share fails with ERROR_NOT_SUPPORTED.
Result<std::unique_ptr<WritableFile>> CreateServerFile(const std::string& path);

// Deletes `path` on the server of its share. A file that another handle holds
// open (a writer's) fails with ERROR_SHARING_VIOLATION and stays; a missing one
// with the not-found error.
Result<> DeleteServerFile(const std::string& path);

// The whole content of `path`, read from the server of its share. A file that a
// writer holds (CreateServerFile) fails with ERROR_SHARING_VIOLATION; a missing
// one with the not-found error.
Result<Bytes> ReadServerFile(const std::string& path);

// The size of `path` as the server has it; allowed while a writer holds the file.
Result<std::uint64_t> ServerFileSize(const std::string& path);

// A lease held on a file; destroying it releases it.
class FileLease {
 public:
  virtual ~FileLease() = default;
};

// The lease of a descriptor on which the caller took a LockFileEx lock: closing it
// drops the lock.
std::unique_ptr<FileLease> HeldLock(UniqueFd fd);

// Takes a shared or exclusive lease on the existing file `path` without waiting.
// Any number of shared leases coexist; an exclusive one conflicts with every
// other lease and with every other open of the file, of any client. A conflict
// fails with ERROR_LOCK_VIOLATION (IsLockViolation). On a server share the lease
// is an open whose sharing denies writers (shared) or everyone (exclusive);
// elsewhere it is LockFileEx on the first byte of a descriptor of the file.
Result<std::unique_ptr<FileLease>> LeaseFile(const std::string& path, bool exclusive);

}  // namespace kv::platform
