/*
 * Rewrites text one code point at a time: decode, apply ICU's simple mapping, encode again.
 */
#include "internal/base/casemap.h"

#include <unicode/uchar.h>

#include "internal/base/unicode.h"

namespace kv {
namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) {
      // An undecodable byte is copied and skipped alone, so the loop still advances and decoding
      // resumes at the next byte.
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(map(static_cast<UChar32>(d->rune))));
    s.remove_prefix(d->size);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

}  // namespace kv
