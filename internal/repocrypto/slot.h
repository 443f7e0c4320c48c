#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/repocrypto/box.h"
#include "internal/repocrypto/keys.h"

namespace kv::repocrypto {

inline constexpr Sentinel ErrNoKeySlot{"このPCのバックアップパスワードが登録されていません"};
inline constexpr Sentinel ErrWrongPassword{"バックアップパスワードが正しくありません"};
inline constexpr Sentinel ErrRecoveryOnly{"このPCは復旧専用です。復旧パスワードを使用してください"};

// Argon2id parameters of a key slot.
struct KDF {
  std::string name;        // "argon2id", the only accepted name
  std::string salt;        // Base64 without "=", 16 random bytes when written
  std::uint32_t time = 0;  // passes
  std::uint32_t memory_kib = 0;
  std::uint8_t threads = 0;  // lanes
};

// A key slot: one machine's two root keys, each sealed under a key derived from the
// backup password. Stored in the repository at
// machines/<machine ID>/encryption/keyslot.<revision>.json and never rewritten.
struct Slot {
  int version = 0;
  std::string repository_id;
  std::string machine_id;
  std::uint64_t revision = 0;
  // Never written by this system; "recovery_only" makes Unlock refuse the slot.
  std::string state;
  // Never written by this system; read and ignored.
  std::string recovery_id;
  // True when made with a non-empty password; absent counts as true.
  std::optional<bool> password_protected;
  KDF kdf;
  Box repository_key;
  Box machine_key;

  // Opens both boxes with `password`. Errors: ErrRecoveryOnly; ErrWrongPassword
  // (wrong password, a password where none is expected or none where one is, a
  // damaged box); "invalid encryption key slot" (version, KDF name or bounds);
  // "invalid encryption key slot salt"; "invalid wrapped key length". The password
  // length rule is not applied here.
  Result<Keys> Unlock(std::string_view password) const;

  // True unless the slot says it was made without a password.
  bool RequiresPassword() const { return password_protected.value_or(true); }
};

// A freshly made slot and the keys sealed in it.
struct SlotAndKeys {
  Slot slot;
  Keys keys;
};

// Makes revision 1 of a slot for `machine_id`, sealing `existing_repository_key`
// (or a fresh random Repository key when null) and a fresh random Machine key under
// `password`. Writes nothing. The empty password makes an unprotected slot; a
// non-empty one needs at least 8 code points ("バックアップパスワードは8文字以上必要です").
// Empty IDs: "repository_id and machine_id are required".
Result<SlotAndKeys> New(std::string_view repository_id, std::string_view machine_id,
                        std::string_view password, const Key32* existing_repository_key,
                        RandomSource& random = SecureRandom());

// Makes the next revision of `slot` holding the same keys under `new_password`
// (same password rule as New). `old_password` must unlock `slot` (Unlock's errors).
// Writes nothing; Save the result. Older revision files stay in place, so the old
// password still opens those files but Load no longer picks them.
Result<Slot> ChangePassword(const Slot& slot, std::string_view old_password,
                            std::string_view new_password, RandomSource& random = SecureRandom());

// Writes the slot exclusively as keyslot.<revision>.json (revision 0 is written as
// 1) under its machine's encryption folder, mode 0600, new folders 0700. An existing
// file of that name fails with the already-exists error and is left untouched.
Result<> Save(const std::string& repository_root, const Slot& slot);

// This machine's current slot: among the slot files whose machine_id is empty or
// equal to `machine_id`, the one with the highest revision (on a tie, the later
// name). Unreadable files are skipped. Nothing found: ErrNoKeySlot.
Result<Slot> Load(const std::string& repository_root, const std::string& machine_id);

// Whether any machine of the repository has a loadable slot.
Result<bool> HasKeySlots(const std::string& repository_root);

}  // namespace kv::repocrypto
