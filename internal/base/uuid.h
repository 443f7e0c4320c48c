#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/random.h"

namespace kv {

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID (RFC 4122 variant).
Result<Uuid> NewRandomUuid(RandomSource& source = SecureRandom());

// Canonical 36-character lower-case form: 8-4-4-4-12 hex digits.
std::string FormatUuid(const Uuid& id);

// A new random UUID in canonical form.
Result<std::string> NewUuidString(RandomSource& source = SecureRandom());

// Parses the 36-character hyphenated form, 32 hex digits, 38 characters whose inner
// 36 are the hyphenated form (braces as a rule; the outer two are not checked) and
// "urn:uuid:" in any letter case before the hyphenated form. Hex digits of either
// case. Errors: "invalid UUID length: %d", "invalid urn prefix: %q",
// "invalid UUID format".
Result<Uuid> ParseUuid(std::string_view text);

}  // namespace kv
