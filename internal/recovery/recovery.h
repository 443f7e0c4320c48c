#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/base/time.h"
#include "internal/base/wipe.h"
#include "internal/repocrypto/box.h"
#include "internal/repocrypto/installation.h"
#include "internal/repocrypto/keys.h"

namespace kv::recovery {

inline constexpr Sentinel ErrNoRecoverySlot{"Recovery Keyが登録されていません"};
inline constexpr Sentinel ErrWrongRecoveryPassword{"復旧パスワードが正しくありません"};

// The name of the escrow key every escrow box is sealed to.
inline constexpr char kEscrowKeyID[] = "support-key-2026-01";

// The recovery secret sealed to support's escrow X25519 public key: an ephemeral
// public key (Base64 with "="), and an AES-256-GCM box (Base64 without "=") under a
// key derived from the shared secret.
struct EscrowBox {
  std::string key_id;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string data;
};

// A machine's recovery slot, machines/<machine ID>/encryption/recovery-slot.1.json:
// the machine's Keys sealed under a random 32-byte recovery secret, and that secret
// sealed to the escrow key.
struct Slot {
  int version = 0;
  std::uint64_t revision = 0;
  std::string repository_id;
  std::string machine_id;
  std::string recovery_id;
  Time created_at;
  repocrypto::Box recovery_box;
  EscrowBox company_escrow_box;
};

// Makes sure the machine has a recovery slot and recovery-info.txt beside it. An
// existing slot is returned as it is (the keys are not compared) and only a missing
// info file is written from it. Otherwise a new secret seals `keys`, is sealed to
// installation.EscrowPublicKey, and the slot is written exclusively (0600, folders
// 0700). Errors: the load error; the escrow key's decoding or key error (nothing is
// written); the already-exists error when another process wrote the slot first;
// random, write and flush errors.
Result<Slot> Ensure(const std::string& repository_root, const std::string& repository_id,
                    const std::string& machine_id, const std::string& pc_name,
                    const repocrypto::Keys& keys,
                    const repocrypto::InstallationSettings& installation,
                    Clock& clock = SystemClock(), RandomSource& random = SecureRandom());
// The same with the installation settings read from their default place.
Result<Slot> Ensure(const std::string& repository_root, const std::string& repository_id,
                    const std::string& machine_id, const std::string& pc_name,
                    const repocrypto::Keys& keys);

// The machine's recovery slot: among the files recovery-slot.<n>.json* of version 1
// whose machine_id equals `machine_id` byte for byte, the highest revision (on a tie,
// the first in name order). Unreadable files are skipped. None: ErrNoRecoverySlot.
Result<Slot> Load(const std::string& repository_root, const std::string& machine_id);

// Opens the machine's recovery box with a "KRK1-" recovery password. A malformed
// password fails with ErrWrongRecoveryPassword before any file is read; then Load's
// errors; a box that does not open or a payload that does not decode:
// ErrWrongRecoveryPassword.
Result<repocrypto::Keys> Unlock(const std::string& repository_root, const std::string& machine_id,
                                std::string_view password);

// The 32-byte recovery secret of a recovery password: blanks around it are ignored,
// letter case is ignored, dashes after the prefix are ignored. Anything malformed,
// or a check that does not match: ErrWrongRecoveryPassword.
Result<SecretBytes> ParsePassword(std::string_view text);

// machines/<machine ID>/encryption/recovery-info.txt under the root.
std::string InfoPath(const std::string& repository_root, const std::string& machine_id);

}  // namespace kv::recovery
