#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/sqlitecrypto/page_cipher.h"

namespace kv::sqlitecrypto {

// One registered encrypted VFS: SQLite reads and writes plaintext through it while
// every byte on disk (database, journals, temporary files) is AES-256-XTS
// encrypted under one key. It is registered under its own name ("kelvora-xts-N",
// N counting up from 1 per process and never reused), never as the default VFS.
// Files are opened on native paths.
//
// Thread-safe: any thread may open files through it. The FS must stay alive, and
// must not be closed, while a connection that uses it is open.
class FS {
 public:
  ~FS();  // Unregisters quietly if Close() was not called.
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // The VFS name to pass in a "vfs=" URI parameter.
  const std::string& Name() const { return name_; }

  // Unregisters the VFS from SQLite the first time; afterwards does nothing and
  // succeeds. Returns the failure of the unregistration.
  Result<> Close();

  // The cipher of every file opened through this VFS.
  const PageCipher& cipher() const { return *cipher_; }

 private:
  friend Result<std::unique_ptr<FS>> New(ByteView metadata_key);
  FS() = default;

  std::string name_;
  std::unique_ptr<PageCipher> cipher_;
  sqlite3_vfs vfs_{};
  std::atomic<bool> closed_{false};
};

// Derives the page cipher from the 32-byte metadata key and registers a fresh VFS
// for it. Fails with ErrMetadataKeySize, "sqlitecrypto: derive xts key: <cause>",
// a cipher failure or the registration's failure; nothing stays registered then.
Result<std::unique_ptr<FS>> New(ByteView metadata_key);

}  // namespace kv::sqlitecrypto
