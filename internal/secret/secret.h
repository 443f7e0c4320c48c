#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/platform/sys/machine_protect.h"

namespace kv::secret {

inline constexpr Sentinel ErrPasswordNotConfigured{"password is not configured"};
inline constexpr Sentinel ErrInvalidSecretBlob{"invalid secret blob"};
inline constexpr Sentinel ErrSecretAuthentication{"secret authentication failed"};

// The stored credential of the SMB destination, kept in secret_default.blob as
// compact JSON ("domain" and "username" left out when empty, "password" always
// written).
struct ConnectionSecret {
  std::string profile_id;
  std::string domain;
  std::string username;
  std::string password;

  ~ConnectionSecret() { Wipe(password); }
};

// Protects `data` for this PC only (DPAPI, machine scope). Empty input: "empty secret".
Result<Bytes> ProtectMachine(ByteView data,
                             platform::MachineProtect& protect = platform::DefaultMachineProtect());
// The reverse. Empty input: "empty protected key"; the facility's errors unchanged.
Result<SecretBytes> UnprotectMachine(
    ByteView data, platform::MachineProtect& protect = platform::DefaultMachineProtect());

// Seals `secret` under the machine master key (made on first use as master.key,
// "KVK1" + the protected key) and replaces the blob at `blob_path` ("KVS1", a
// 24-byte nonce, XChaCha20-Poly1305 ciphertext and tag). Both files are created
// with mode 0600 in 0700 folders from their first byte on. On failure the old blob
// stays.
Result<> Save(const std::string& master_key_path, const std::string& blob_path,
              const ConnectionSecret& secret,
              platform::MachineProtect& protect = platform::DefaultMachineProtect(),
              RandomSource& random = SecureRandom());

// Reads the credential. Errors: ErrPasswordNotConfigured (no blob; master.key is then
// not created); ErrInvalidSecretBlob (shorter than 28 bytes or wrong magic);
// ErrSecretAuthentication (the blob does not open: damaged, or master.key was made
// anew); "invalid master key"; "invalid unprotected master key"; the JSON decoding
// error; file and protection errors.
Result<ConnectionSecret> Load(const std::string& master_key_path, const std::string& blob_path,
                              platform::MachineProtect& protect = platform::DefaultMachineProtect(),
                              RandomSource& random = SecureRandom());

// Deletes the blob; a missing blob counts as success.
Result<> RemoveBlob(const std::string& blob_path);

// Puts back what a caller read before a save that it now undoes: when that read
// failed because the blob did not exist, the blob is removed; otherwise `previous`
// is written back.
Result<> RestoreBlob(const std::string& blob_path, ByteView previous,
                     const std::optional<Error>& previous_read_error);

// True when `err` is, through any wrapping, one of the three stored-credential errors.
bool IsPasswordError(const Error& err);

// Restricts each existing file to its owner (mode 0600); missing files are skipped.
// The first other failure stops with "protect secret file PATH: cause".
Result<> SecureExistingFiles(const std::vector<std::string>& paths);

}  // namespace kv::secret
