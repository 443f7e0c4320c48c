/*
 * Turns object paths and simple WQL queries into plain structs, without checking that the class or
 * key exists. Both parsers reset the output, then walk the text from left to right and return an
 * error code at the first mismatch, so fields filled before a failure stay set. They share the
 * name check and the quoted-value reader.
 */
#include <cctype>
#include <string>

#include "internal/base/unicode.h"
#include "internal/platform/wmi/wmi_provider.h"

namespace kv::platform {
namespace {

// The cast is needed because std::isalnum is undefined for negative values, which bytes above 0x7F
// become where char is signed.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Reads a quoted value at the start of `s` (quote char s[0]) into `out` and returns
// the number of characters used, or 0 when it is not closed.
std::size_t ReadQuoted(std::string_view s, std::string* out) {
  char quote = s[0];
  for (std::size_t i = 1; i < s.size(); ++i) {
    // A backslash makes the next character literal, whatever it is, so an escaped quote joins the
    // value instead of closing it.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out->push_back(s[++i]);
    } else if (s[i] == quote) {
      // i is the index of the closing quote, so the count includes both quotes: 'ab' gives 4.
      return i + 1;
    } else {
      out->push_back(s[i]);
    }
  }
  return 0;
}

// Case-insensitive keyword at the start of `s`, followed by a blank or the end.
bool TakeKeyword(std::string_view& s, std::string_view word) {
  s = TrimBlanks(s);
  // Only s is lowered, so word must be given in lower case. Leading blanks are gone from s even
  // when this fails.
  if (s.size() < word.size() || AsciiLower(s.substr(0, word.size())) != word) return false;
  if (s.size() > word.size() && !std::isspace(static_cast<unsigned char>(s[word.size()]))) {
    return false;
  }
  s.remove_prefix(word.size());
  return true;
}

}  // namespace

HRESULT ParseObjectPath(std::string_view path, WmiObjectPath* out) {
  *out = WmiObjectPath{};
  std::size_t dot = path.find('.');
  // Without a dot, substr(0, npos) takes the whole path.
  out->class_name = std::string(path.substr(0, dot));
  if (!ValidName(out->class_name)) return WBEM_E_INVALID_OBJECT_PATH;
  if (dot == std::string_view::npos) return S_OK;
  std::string_view rest = path.substr(dot + 1);
  std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return WBEM_E_INVALID_OBJECT_PATH;
  out->key = std::string(rest.substr(0, eq));
  if (!ValidName(out->key)) return WBEM_E_INVALID_OBJECT_PATH;
  std::string_view value = rest.substr(eq + 1);
  if (value.empty()) return WBEM_E_INVALID_OBJECT_PATH;
  if (value[0] == '"' || value[0] == '\'') {
    std::size_t used = ReadQuoted(value, &out->value);
    // The quoted text must reach the end: "a"tail uses 3 of 7 characters and is refused.
    if (used == 0 || used != value.size()) return WBEM_E_INVALID_OBJECT_PATH;
    return S_OK;
  }
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return WBEM_E_INVALID_OBJECT_PATH;
  }
  out->value = std::string(value);
  return S_OK;
}

HRESULT ParseWql(std::string_view query, WqlQuery* out) {
  *out = WqlQuery{};
  std::string_view s = query;
  if (!TakeKeyword(s, "select")) return WBEM_E_INVALID_QUERY;
  std::string_view upper = s;
  std::size_t from = std::string_view::npos;
  {
    // The lowered copy only locates the keyword. Its offsets are applied to upper, which keeps the
    // caller's case, so lowering must not change the length.
    std::string lower = AsciiLower(upper);
    for (std::size_t at = lower.find("from"); at != std::string::npos;
         at = lower.find("from", at + 1)) {
      // Blanks are required on both sides so that a property such as from_id is passed over.
      bool before = at > 0 && std::isspace(static_cast<unsigned char>(lower[at - 1]));
      bool after = at + 4 < lower.size() && std::isspace(static_cast<unsigned char>(lower[at + 4]));
      if (before && after) {
        from = at;
        break;
      }
    }
  }
  if (from == std::string_view::npos) return WBEM_E_INVALID_QUERY;
  std::string_view list = TrimBlanks(upper.substr(0, from));
  if (list != "*") {
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view name = TrimBlanks(list.substr(0, comma));
      if (!ValidName(name)) return WBEM_E_INVALID_QUERY;
      out->properties.emplace_back(name);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // SELECT FROM X arrives here with an empty list, which must fail because empty properties mean
    // *.
    if (out->properties.empty()) return WBEM_E_INVALID_QUERY;
  }
  s = TrimBlanks(upper.substr(from + 4));
  std::size_t end = 0;
  while (end < s.size() && IsNameChar(s[end])) ++end;
  out->class_name = std::string(s.substr(0, end));
  if (!ValidName(out->class_name)) return WBEM_E_INVALID_QUERY;
  s.remove_prefix(end);
  if (TrimBlanks(s).empty()) return S_OK;
  if (!TakeKeyword(s, "where")) return WBEM_E_INVALID_QUERY;
  s = TrimBlanks(s);
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return WBEM_E_INVALID_QUERY;
  // Other comparisons fail on the name: ID<='x' leaves ID< before the equals sign.
  std::string_view name = TrimBlanks(s.substr(0, eq));
  if (!ValidName(name)) return WBEM_E_INVALID_QUERY;
  out->where_name = std::string(name);
  std::string_view value = TrimBlanks(s.substr(eq + 1));
  if (value.empty() || (value[0] != '\'' && value[0] != '"')) return WBEM_E_INVALID_QUERY;
  std::size_t used = ReadQuoted(value, &out->where_value);
  // Only blanks may follow the closing quote, which limits WHERE to one condition.
  if (used == 0 || !TrimBlanks(value.substr(used)).empty()) return WBEM_E_INVALID_QUERY;
  return S_OK;
}

}  // namespace kv::platform
