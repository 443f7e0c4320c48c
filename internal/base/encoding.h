#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv {

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// Lower-case hexadecimal.
std::string HexEncode(ByteView data);
// Accepts either letter case; fails on odd length or a non-hex digit.
Result<Bytes> HexDecode(std::string_view text);

// Escapes `text` for a URL query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Standard Base64 (RFC 4648 alphabet with "+" and "/").
std::string Base64Encode(ByteView data);               // with trailing "="
std::string Base64EncodeRaw(ByteView data);            // without trailing "="
Result<Bytes> Base64Decode(std::string_view text);     // requires padding
Result<Bytes> Base64DecodeRaw(std::string_view text);  // rejects padding

// Base32 (RFC 4648 alphabet A-Z2-7), without padding when `pad` is false.
std::string Base32Encode(ByteView data, bool pad = true);
// Accepts upper case only; padding as given by `pad`.
Result<Bytes> Base32Decode(std::string_view text, bool pad = true);

}  // namespace kv
