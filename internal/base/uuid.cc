/*
 * Makes, prints and parses 16-byte UUIDs. ParseUuid picks the accepted form by length alone,
 * strips what surrounds it and leaves the digits to ParseDigits; random ones are filled from a
 * RandomSource and then stamped with version and variant.
 */
#include "internal/base/uuid.h"

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"

namespace kv {
namespace {

// Indexes `s` unchecked, so the caller must pass exactly 36 characters when `hyphenated`, else 32.
Result<Uuid> ParseDigits(std::string_view s, bool hyphenated) {
  Uuid id{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Offsets in the text, hyphens included: the groups start at 0, 9, 14, 19 and 24.
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return Error("invalid UUID format");
      ++pos;
    }
    int hi = HexDigitValue(s[pos]);
    int lo = HexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Error("invalid UUID format");
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace

Result<Uuid> NewRandomUuid(RandomSource& source) {
  Uuid id;
  KV_TRY(source.Fill(id));
  // The high nibble becomes 4 and the low one stays random: FF turns into 4F.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  // The top two bits become 10, so FF turns into BF and 00 into 80.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string FormatUuid(const Uuid& id) {
  std::string hex = HexEncode(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> NewUuidString(RandomSource& source) {
  KV_ASSIGN_OR_RETURN(Uuid id, NewRandomUuid(source));
  return FormatUuid(id);
}

Result<Uuid> ParseUuid(std::string_view s) {
  switch (s.size()) {
    case 36:
      return ParseDigits(s, true);
    case 32:
      return ParseDigits(s, false);
    case 38:
      return ParseDigits(s.substr(1, 36), true);
    case 45:
      if (!EqualFoldAscii(s.substr(0, 9), "urn:uuid:")) {
        return Error(fmt::format("invalid urn prefix: {}", Quote(s.substr(0, 9))));
      }
      // 45 - 9 leaves the 36 characters ParseDigits needs.
      return ParseDigits(s.substr(9), true);
    default:
      return Error(fmt::format("invalid UUID length: {}", s.size()));
  }
}

}  // namespace kv
