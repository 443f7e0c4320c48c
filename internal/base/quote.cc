/*
 * Builds a quoted, printable form of a text in one pass: it decodes a character from the front,
 * appends it or its escape, and drops the bytes it used.
 */
#include "internal/base/quote.h"

#include <fmt/format.h>

#include "internal/base/unicode.h"

namespace kv {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d) {
      // Only one byte is dropped, so decoding resumes at the next one: a cut-off E6 97 gives two
      // escapes.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d->rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(r)) {
          // The source bytes are copied as they stand, so nothing has to be encoded again.
          out.append(s.substr(0, d->size));
        } else if (r < ' ' || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    s.remove_prefix(d->size);
  }
  out += '"';
  return out;
}

}  // namespace kv
