#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kv {

using OrderedJson = nlohmann::ordered_json;

// The one writer of every JSON text the system emits. Keys keep the order in which
// they were added; '<', '>', '&', U+2028 and U+2029 are written as \u003c, \u003e,
// \u0026, \u2028 and \u2029; invalid UTF-8 becomes U+FFFD; nothing throws.
//
// JsonIndent: two-space indentation and a final line feed.
std::string JsonIndent(const OrderedJson& value);
// JsonIndentNoNewline: two-space indentation, no final line feed.
std::string JsonIndentNoNewline(const OrderedJson& value);
// JsonCompact: no white space at all, no final line feed.
std::string JsonCompact(const OrderedJson& value);

// A parsed JSON value for lenient decoding: object members keep every occurrence
// in input order, so that Find() can apply "last duplicate wins" across keys that
// differ only in letter case.
class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  struct Member;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kFloat;
  }

  // The member of an object whose key equals `key` without regard to case; of
  // several, the last in the input. Null when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
  const std::vector<Member>& members() const { return members_; }
  const std::vector<JsonValue>& items() const { return items_; }

  // Typed reads; each fails with a short English text on a kind mismatch, and the
  // integer reads on a value that does not fit (never a wrap-around).
  Result<std::string> AsString() const;
  Result<bool> AsBool() const;
  Result<double> AsDouble() const;
  Result<std::int64_t> AsInt64() const;
  Result<std::uint64_t> AsUint64() const;
  template <class Int>
  Result<Int> AsInt() const {
    static_assert(std::is_integral_v<Int>);
    if constexpr (std::is_signed_v<Int>) {
      KV_ASSIGN_OR_RETURN(std::int64_t v, AsInt64());
      if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
        return Error("json: number out of range");
      }
      return static_cast<Int>(v);
    } else {
      KV_ASSIGN_OR_RETURN(std::uint64_t v, AsUint64());
      if (v > std::numeric_limits<Int>::max()) {
        return Error("json: number out of range");
      }
      return static_cast<Int>(v);
    }
  }

  // Zeroes every string, key and number of the tree in place, for values decoded
  // from a secret. The kinds and the shape stay.
  void Wipe();

  // The raw scalar fields, for code that has checked kind().
  bool bool_value() const { return bool_; }
  const std::string& string_value() const { return string_; }

 private:
  friend class JsonTreeBuilder;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string string_;  // string value, or a float's text
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Wipes a parsed value when the scope ends, on every way out.
class JsonWipeGuard {
 public:
  explicit JsonWipeGuard(JsonValue& value) : value_(value) {}
  ~JsonWipeGuard() { value_.Wipe(); }
  JsonWipeGuard(const JsonWipeGuard&) = delete;
  JsonWipeGuard& operator=(const JsonWipeGuard&) = delete;

 private:
  JsonValue& value_;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

// Parses a JSON text for lenient decoding. Invalid UTF-8 inside strings is replaced
// by U+FFFD; nesting deeper than 512 levels is refused. Failures are "invalid JSON: "
// followed by "syntax error at offset N" (N: the byte offset at which the parser
// stopped) or "nesting too deep"; no error text, here or in the reads below, quotes
// the input, which may be a request body or a secret.
Result<JsonValue> ParseJson(std::string_view text);
// ParseJson of the first JSON value in `text`; whatever follows it is ignored.
Result<JsonValue> ParseFirstJson(std::string_view text);

// Lenient field reads: a missing key or a null value leaves `out` unchanged; a value
// of the wrong kind, or an integer that does not fit, fails with "KEY: cause".
Result<> ReadField(const JsonValue& object, std::string_view key, std::string& out);
Result<> ReadField(const JsonValue& object, std::string_view key, bool& out);
// A time in RFC 3339 form: a missing key, null or an empty text leaves `out`
// unchanged; a text that does not parse fails with "KEY: cause".
Result<> ReadTimeField(const JsonValue& object, std::string_view key, Time& out);
template <class Int>
requires std::is_integral_v<Int> Result<> ReadField(const JsonValue& object, std::string_view key,
                                                    Int& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  auto r = v->AsInt<Int>();
  if (!r) return r.error().Wrap(key);
  out = *r;
  return {};
}

}  // namespace kv
