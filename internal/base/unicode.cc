/*
 * Converts between UTF-8, UTF-16 and code points, and trims, folds and compares text. The
 * Unicode-aware functions that read UTF-8 walk the input with DecodeRune, moving on by the decoded
 * size; on an invalid byte they stop, or handle that one byte and try again at the next. Character
 * properties and case mappings come from ICU, while the ASCII helpers work on bytes and leave
 * those outside A-Z and a-z alone.
 */
#include "internal/base/unicode.h"

#include <unicode/uchar.h>

namespace kv {

std::optional<DecodedRune> DecodeRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return DecodedRune{b0, 1};
  std::size_t len;
  char32_t r, min;
  // The lead byte sets the length, the first payload bits and the smallest value that needs this
  // length. For "é" (C3 A9), r starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80..BF) or a byte from F8 up cannot start a sequence.
    return std::nullopt;
  }
  // Must come before the loop, which reads up to s[len - 1] without a check of its own.
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3F);
  }
  // The bit patterns alone let bad values through: C0 AF yields 0x2F, below min 0x80 and so
  // overlong; ED A0 80 yields the surrogate 0xD800; F4 90 80 80 yields 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
  return DecodedRune{r, len};
}

// Picks the shortest form by range. It does not check `r`, so the caller must pass a code point
// that is no surrogate and at most 0x10FFFF for the result to be valid UTF-8.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) return false;
    s.remove_prefix(d->size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) {
      AppendUtf8(out, 0xFFFD);
      // Skips one byte, not the whole broken sequence, so a truncated E6 97 becomes two U+FFFD.
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, d->size));
    s.remove_prefix(d->size);
  }
  return out;
}

bool IsSpace(char32_t r) { return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE); }

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  // Separators other than U+0020, controls and format characters fall outside these categories.
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d || !IsSpace(d->rune)) break;
    s.remove_prefix(d->size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    // Passes over at most three continuation bytes, since a sequence has at most four bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = DecodeRune(s.substr(start));
    // The decoded code point must end exactly at the end of `s`. In "a\x80" the step back lands on
    // "a", whose size 1 does not cover both bytes, so trimming stops there.
    if (!d || start + d->size != s.size() || !IsSpace(d->rune)) break;
    s.remove_suffix(d->size);
  }
  return s;
}

namespace {

// Applies `map` to each code point of `s`; bytes that are not valid UTF-8 are kept.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    // Encoded anew because a mapping can change the length: U+212A takes three bytes and folds to
    // the one-byte "k".
    AppendUtf8(out, static_cast<char32_t>(map(static_cast<UChar32>(d->rune))));
    s.remove_prefix(d->size);
  }
  return out;
}

}  // namespace

std::string FoldCase(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Sizes are not compared first, since texts of different byte length can fold to the same one.
  return FoldCase(a) == FoldCase(b);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII case changes keep the length, so unequal sizes settle it and b[i] stays in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::u16string> ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result: a code point takes no more UTF-16 units than UTF-8 bytes.
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) return std::nullopt;
    char32_t r = d->rune;
    if (r >= 0x10000) {
      // The 20 bits left are split into two halves: U+1F600 gives 0xF600, whose upper ten bits
      // 0x3D make D83D and lower ten bits 0x200 make DE00.
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
    s.remove_prefix(d->size);
  }
  return out;
}

std::string FromUtf16(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // A high surrogate is joined with the next unit only if that is a low one; otherwise it
    // becomes U+FFFD and the next unit is looked at afresh, so D83D D83D DE00 gives U+FFFD and
    // then U+1F600.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = 0xFFFD;
    }
    AppendUtf8(out, r);
  }
  return out;
}

}  // namespace kv
