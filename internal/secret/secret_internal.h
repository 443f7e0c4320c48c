#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/platform/sys/machine_protect.h"

namespace kv::secret::internal {

// The additional data of every secret blob; names the blob kind and version.
inline constexpr std::string_view kSecretBlobLabel = "kelvora/secret-blob/KVS1/v1";

// The machine master key from master.key, made or converted when needed.
Result<SecretBytes> EnsureKey(const std::string& master_key_path, platform::MachineProtect& protect,
                              RandomSource& random);

// Replaces `path` through a private temporary file ".kelvora-secret-N" in the same
// folder (0700 when made) that is restricted before the first byte is written.
Result<> WriteSecret(const std::string& path, ByteView bytes);

// The stand-in of the protected access list (full access for SYSTEM, Administrators
// and the current user only): the file is owned by the current user with mode 0600.
// A missing file gives the not-found error.
Result<> RestrictSecretACL(const std::string& path);

}  // namespace kv::secret::internal
