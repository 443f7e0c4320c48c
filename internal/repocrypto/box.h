#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"

namespace kv::repocrypto {

// The JSON form of an AES-256-GCM box: the 12-byte nonce and the ciphertext with its
// 16-byte tag, each in standard Base64 without "=". Used by key slots, the
// repository-key file and recovery slots.
struct Box {
  std::string nonce;
  std::string data;
};

// Seals `plaintext` under the 32-byte `key` with a fresh nonce from `random`,
// binding `aad`.
Result<Box> SealBox(ByteView key, ByteView plaintext, std::string_view aad,
                    RandomSource& random = SecureRandom());

// Opens a box. Fails when the nonce does not decode to exactly 12 bytes, the data
// does not decode, or authentication fails; callers map every failure to their own
// error kind.
Result<SecretBytes> OpenBox(ByteView key, const Box& box, std::string_view aad);

// {"nonce": ..., "data": ...} in that order; decoding a value that is not an
// object fails with "not an object".
const json::Record<Box>& BoxRecord();
OrderedJson BoxToJson(const Box& box);
// Lenient read of a box object found under `key` of `object` (missing keys stay
// empty; a value of the wrong kind fails).
Result<> ReadBoxField(const JsonValue& object, std::string_view key, Box& out);

}  // namespace kv::repocrypto
