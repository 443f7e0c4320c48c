#pragma once

#include <string>
#include <string_view>

namespace kv {

// The quoted form of a text: between double quotes, a backslash before '"' and '\',
// the escapes \a \b \f \n \r \t \v, \xNN for each byte that is not valid UTF-8,
// \uNNNN or \UNNNNNNNN for other characters that are not printable. Printable
// characters, Japanese included, stand unescaped.
std::string Quote(std::string_view s);

}  // namespace kv
