#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Decodes one UTF-8 code point at the start of `s`. Returns the code point and its
// length, or nullopt for an invalid or truncated sequence (surrogates and overlong
// forms included).
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
std::optional<DecodedRune> DecodeRune(std::string_view s);
void AppendUtf8(std::string& out, char32_t rune);

bool IsValidUtf8(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Unicode white space (White_Space property).
bool IsSpace(char32_t rune);
// Printable: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t rune);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Simple Unicode case folding of each code point; invalid bytes are kept.
std::string FoldCase(std::string_view s);
// Simple Unicode lower-case mapping of each code point (one code point to one code
// point, as ICU's u_tolower); bytes that are not valid UTF-8 are kept unchanged.
std::string ToLower(std::string_view s);
// Simple Unicode upper-case mapping of each code point (u_toupper); invalid bytes
// are kept unchanged.
std::string ToUpper(std::string_view s);
// Equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Equal when ASCII letters are compared without regard to case; other bytes exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// ASCII lower case, other bytes unchanged.
std::string AsciiLower(std::string_view s);
// ASCII upper case, other bytes unchanged.
std::string AsciiUpper(std::string_view s);

// UTF-16 of a UTF-8 text; nullopt when `s` is not valid UTF-8.
std::optional<std::u16string> ToUtf16(std::string_view s);
std::string FromUtf16(std::u16string_view s);

}  // namespace kv
