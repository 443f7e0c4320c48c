/*
 * Converts bytes to and from hexadecimal, Base64 and Base32 text, and escapes text for URL
 * queries. The Base64 decoder and both Base32 loops share one scheme: bits are shifted into an
 * accumulator and taken out in groups of another width, with `bits` counting those still waiting.
 * A decoder that refuses its text returns an Error and no partial output.
 */
#include "internal/base/encoding.h"

#include <array>

namespace kv {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bytes outside `alphabet` map to -1. All 256 entries exist, so a lookup by unsigned char stays in
// range.
std::array<int, 256> ReverseTable(const char* alphabet) {
  std::array<int, 256> t;
  t.fill(-1);
  for (int i = 0; alphabet[i]; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

Result<Bytes> Base64DecodeImpl(std::string_view text, bool padded) {
  static const auto rev = ReverseTable(kB64);
  if (padded) {
    if (text.size() % 4 != 0) return Error("illegal base64 data: bad length");
    // Takes off at most two "=". A third stays in the text and is refused below as a bad
    // character, as in "Zm9v====".
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  if (text.size() % 4 == 1) return Error("illegal base64 data: bad length");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Error("illegal base64 data: bad character");
    // For "Zg==", Z is 25 and g is 32, so acc becomes 1632 with 12 bits; 1632 >> 4 is 102, the
    // letter f, and the 4 bits left are zero. Older bits may run off the top of acc, since at most
    // 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error("illegal base64 data: non-canonical padding bits");
  }
  return out;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("invalid hex: odd length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex: bad digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a signed byte of 0x80 or more would give a negative table index. The UTF-8
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string Base64EncodeRaw(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47, or "Zm9v". v has 24 bits, so its top
    // group needs no mask.
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One byte left gives two characters and two give three; the unused low bits come out as zero,
  // which the decoder insists on.
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::string Base64Encode(ByteView data) {
  std::string out = Base64EncodeRaw(data);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) { return Base64DecodeImpl(text, true); }
Result<Bytes> Base64DecodeRaw(std::string_view text) { return Base64DecodeImpl(text, false); }

std::string Base32Encode(ByteView data, bool pad) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // Fills the last group with zero bits on the right: for "f" the 3 bits 110 become 11000, or 24,
  // the letter Y.
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  if (pad) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

Result<Bytes> Base32Decode(std::string_view text, bool pad) {
  static const auto rev = ReverseTable(kB32);
  if (pad) {
    if (text.size() % 8 != 0) return Error("illegal base32 data: bad length");
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
    // Padding completes the last group only: none after a whole group.
    const std::size_t tail = text.size() % 8;
    // "MY======" has 6 pads and a tail of 2, as 8 - 2 asks; "========" has 8 pads where a tail of
    // 0 allows none.
    if (pads != (tail == 0 ? 0 : 8 - tail)) return Error("illegal base32 data: bad padding");
  }
  // Characters carry 5 bits each, so tails of 2, 4, 5 and 7 hold 1, 2, 3 and 4 whole bytes. Tails
  // of 1, 3 and 6 would leave 5 or more bits over, which is a character too many.
  static constexpr int kValidTail[8] = {1, 0, 1, 0, 1, 1, 0, 1};
  if (!kValidTail[text.size() % 8]) return Error("illegal base32 data: bad length");
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Error("illegal base32 data: bad character");
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace kv
