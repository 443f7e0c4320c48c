#include "internal/base/json_record.h"

#include "internal/base/unicode.h"

namespace kv::json {

bool KeysMatch(std::string_view member, std::string_view key) {
  return member == key || FoldCase(member) == FoldCase(key);
}

namespace detail {

Result<> DecodeTime(const JsonValue& v, Time& out) {
  KV_ASSIGN_OR_RETURN(std::string text, v.AsString());
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  // The parser's text quotes the value; an error about input names no content.
  if (!t) return Error("invalid RFC 3339 time");
  out = *t;
  return {};
}

OrderedJson EncodeTime(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace detail
}  // namespace kv::json
