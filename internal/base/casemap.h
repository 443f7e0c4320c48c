#pragma once

#include <string>
#include <string_view>

namespace kv {

// Simple Unicode lower-case mapping of each code point (one code point to one code
// point, as ICU's u_tolower); bytes that are not valid UTF-8 are kept unchanged.
std::string ToLower(std::string_view s);
// Simple Unicode upper-case mapping of each code point (u_toupper); invalid bytes
// are kept unchanged.
std::string ToUpper(std::string_view s);

}  // namespace kv
