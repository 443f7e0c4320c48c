#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/repocrypto/slot.h"

namespace kv::repocrypto::internal {

// The parameters New writes into every slot.
inline constexpr std::uint32_t kDefaultTime = 3;
inline constexpr std::uint32_t kDefaultMemoryKiB = 65536;
inline constexpr std::uint8_t kDefaultThreads = 4;

struct KdfParams {
  std::uint32_t time = kDefaultTime;
  std::uint32_t memory_kib = kDefaultMemoryKiB;
  std::uint8_t threads = kDefaultThreads;
};

// Argon2id (version 0x13, no secret, no associated data), 32 bytes of output.
Result<SecretBytes> Argon2id(std::string_view password, ByteView salt, std::uint32_t time,
                             std::uint32_t memory_kib, std::uint32_t threads);

// The password rule of New and of rewrapping.
Result<> ValidatePassword(std::string_view password);

// Seals `keys` into `slot` under `password` with a fresh salt and `params`.
Result<> Rewrap(Slot& slot, std::string_view password, const Keys& keys, const KdfParams& params,
                RandomSource& random);

// The additional data of a key-slot box with `purpose` ("repository" or "machine").
std::string Aad(std::string_view purpose, const Slot& slot);

// The JSON form of a slot, keyslot.<revision>.json.
const json::Record<Slot>& SlotRecord();

// Whether a file name is a slot name: "keyslot.json" or "keyslot.<digits>.json".
bool IsKeyslotFile(std::string_view name);

// The slot file's JSON text (two-space indented, final newline) and its lenient decoder.
std::string EncodeSlot(const Slot& slot);
Result<Slot> DecodeSlot(std::string_view text);

}  // namespace kv::repocrypto::internal
