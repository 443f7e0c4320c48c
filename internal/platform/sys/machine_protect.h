#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {

// Flags of CryptProtectData and CryptUnprotectData.
inline constexpr std::uint32_t CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr std::uint32_t CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Windows result codes this facility reports, carried as the error's system code in
// the "win32" category.
inline constexpr int kErrorInvalidData = static_cast<int>(ERROR_INVALID_DATA);
inline constexpr int kErrorNotSupported = static_cast<int>(ERROR_NOT_SUPPORTED);
inline constexpr int kNteBadKeyState = static_cast<int>(NTE_BAD_KEY_STATE);

// Where the Linux stand-in keeps this PC's machine key unless told otherwise.
inline constexpr char kDefaultMachineKeyPath[] = "/etc/kelvora/machine.key";

// Data protection bound to this PC (DPAPI with machine scope): any process on the
// same PC may unprotect what another protected, and no other PC can. Implementations
// are safe to call from several threads at once.
class MachineProtect {
 public:
  virtual ~MachineProtect() = default;

  // CryptProtectData without description, entropy or prompt. `flags` must include
  // CRYPTPROTECT_LOCAL_MACHINE; user scope fails with ERROR_NOT_SUPPORTED. Returns
  // the opaque protected blob.
  virtual Result<Bytes> CryptProtectData(ByteView data, std::uint32_t flags) = 0;

  // CryptUnprotectData of a blob made by CryptProtectData on this PC. A blob that is
  // not one of ours fails with ERROR_INVALID_DATA; one protected under another PC's
  // key (or damaged) fails with NTE_BAD_KEY_STATE.
  virtual Result<SecretBytes> CryptUnprotectData(ByteView blob, std::uint32_t flags) = 0;
};

struct LinuxMachineProtectOptions {
  // The root-only file holding the 32-byte machine key. It is made on first use
  // with mode 0600 (missing folders with 0700); when several processes make it at
  // once, all of them end up using the one key that was linked in first.
  std::string key_path = kDefaultMachineKeyPath;
  // Source of the machine key and of the blob nonces; null means SecureRandom().
  RandomSource* random = nullptr;
};

// The Linux stand-in: AES-256-GCM under the machine key. Blob layout: "KVDP", a
// version byte (1), a scope byte (1 = machine), a 12-byte nonce, then ciphertext
// and the 16-byte tag; the first six bytes are bound as additional data.
std::unique_ptr<MachineProtect> NewLinuxMachineProtect(LinuxMachineProtectOptions options);

// The process-wide stand-in over the key file of the machine description
// (machine_key_file); its calls fail with the description's error when it cannot
// be loaded.
MachineProtect& DefaultMachineProtect();

}  // namespace kv::platform
