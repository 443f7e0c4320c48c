#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/recovery/recovery.h"

namespace kv::recovery::internal {

// Purpose words of the recovery additional data.
inline constexpr std::string_view kPurposeRecoveryBox = "keys";
inline constexpr std::string_view kPurposeEscrowKek = "escrow-kek";
inline constexpr std::string_view kPurposeEscrowBox = "company-escrow";

std::string Aad(std::string_view repository_id, std::string_view machine_id,
                std::string_view recovery_id, std::string_view purpose, std::uint64_t revision);

// "KVR-XXXX-XXXX-XXXX-XXXX" of a 32-byte secret.
std::string RecoveryID(ByteView secret);

// Seals `secret` to the escrow public key (Base64 with "=") for `slot`.
Result<EscrowBox> Escrow(ByteView secret, const Slot& slot, std::string_view escrow_public_key,
                         RandomSource& random);

// The slot file's JSON: two-space indented with a final newline, and compact (the
// support data of recovery-info.txt); and the lenient decoder.
const json::Record<Slot>& SlotRecord();
std::string EncodeSlotIndented(const Slot& slot);
std::string EncodeSlotCompact(const Slot& slot);
Result<Slot> DecodeSlot(std::string_view text);

// The revision in a recovery-slot file name "recovery-slot.<n>.json" (anything
// may follow ".json"), or none for another name or a revision beyond 64 bits.
std::optional<std::uint64_t> SlotNameRevision(std::string_view name);

// The text of recovery-info.txt for `slot`.
std::string InfoText(std::string_view pc_name, const Slot& slot);

// The compact JSON plaintext of the recovery box, and its lenient decoder.
std::string EncodeKeyPayload(const repocrypto::Keys& keys);
Result<repocrypto::Keys> DecodeKeyPayload(std::string_view text);

// Support-side tooling, never called by the programs: the public key of an X25519
// private key, the recovery secret from a slot's escrow box with the escrow private
// key, and the recovery password text of a secret.
Result<Bytes> X25519PublicKey(ByteView private_key);
Result<SecretBytes> OpenEscrowBox(const Slot& slot, ByteView escrow_private_key);
std::string FormatPassword(ByteView secret);

}  // namespace kv::recovery::internal
