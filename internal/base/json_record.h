#pragma once

#include <array>
#include <concepts>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/base/unicode.h"

// A record's JSON form declared once, as a table of its members, and read and
// written from that table:
//
//   const json::Record<Slot>& SlotRecord() {
//     static const json::Record<Slot>& record = *new json::Record<Slot>(
//         {json::Member("version", &Slot::version),
//          json::Member("state", &Slot::state, {.write = json::Write::kOmitEmpty}),
//          json::Member("kdf", &Slot::kdf, KdfRecord())},
//         {.not_object = "key slot: not a JSON object"});
//     return record;
//   }
//
// A table is made once and never destroyed, so that a thread still running at
// exit can encode and decode; it is immutable and may be used from any thread.
//
// Encode writes the members in table order through OrderedJson, so the text comes
// out of the one writer (JsonIndent, JsonCompact) with its escapes. Decode is the
// lenient reading of the system: keys match without regard to case, unknown keys
// are ignored, absent keys keep the record's value, members are visited in table
// order and the first failure stops decoding (the record keeps what was decoded
// so far). Every failure names the path of keys to the value ("kdf: time: json:
// expected a number"); no text quotes the input.
//
// Member kinds, chosen by the member's type:
//   std::string, bool            a JSON string or boolean
//   integers                     a JSON integer; a value that does not fit fails
//   double                       a JSON number (Options::number chooses its form)
//   kv::Time                     an RFC 3339 text with up to nine fraction digits;
//                                an empty text keeps the value (Options::time)
//   a record                     a JSON object, decoded over the present value
//   std::optional<T>             T or null; absent writes null unless omitted
//   std::vector<T>               a JSON array; decoding replaces the whole list
//   std::optional<std::vector>   a list that may be absent (null)
//   std::array<T, N>             Fixed(): a JSON array of N slots
// and Custom() for a member whose form is its own.
namespace kv::json {

// How a member is written.
enum class Write {
  kAlways,  // always; an absent optional as null
  // Left out when empty: "", 0, false, the zero time, [], a record equal to its
  // default, an absent optional or one holding an empty value.
  kOmitEmpty,
  // Left out only when an optional is absent; a present one is written, even empty.
  kOmitAbsent,
  // Null when empty (as kOmitEmpty judges), else the value.
  kNullWhenEmpty,
};

// What reading null does to a member.
enum class Null {
  kKeep,   // the member keeps its value
  kClear,  // the member becomes empty (an optional absent)
};

// How a double is written.
enum class Number {
  kAsIs,            // the library's shortest form: 2.0, 1.5
  kWholeAsInteger,  // an integer when whole and below 9e15: 2, 1.5
};

// How a time is read.
struct TimeRules {
  // An empty text goes to the parser (and fails) instead of keeping the value.
  bool empty_is_parsed = false;
  // A failure carries the parser's own text, which quotes the value, instead of
  // "invalid RFC 3339 time".
  bool parser_text = false;
};

struct Options {
  Write write = Write::kAlways;
  Null null = Null::kKeep;
  // Absent or null fails with "KEY: missing".
  bool required = false;
  Number number = Number::kAsIs;
  TimeRules time = {};
};

// How a key is looked up.
enum class Lookup {
  kLast,  // of members whose names match, only the last is read
  kEach,  // every matching member is read, in input order
};

// How a failing list element is named.
enum class Index {
  kBracket,  // "KEY[I]: cause"
  kPath,     // "KEY: I: cause"
  kNone,     // "KEY: cause"
};

// The texts and rules of one record, which differ between the system's files.
struct Rules {
  // This record's own value is not an object.
  std::string_view not_object = "not an object";
  // A member declared as a record holds something other than an object or null.
  std::string_view member_not_object = "not an object";
  // A list member holds something other than an array or null.
  std::string_view not_array = "not an array";
  Lookup lookup = Lookup::kLast;
  Index index = Index::kBracket;
  // A null list element: false fails as the element's kind would, true decodes
  // nothing over the element (a new element keeps its default).
  bool null_items_keep = false;
  // Decoding null as the whole record keeps it, instead of failing not_object.
  bool null_keeps = false;
};

// How one value of type T is written and read; used for list elements and
// members alike. decode is given a non-null value. For an `object` codec the
// record holding the member first checks that the value is an object (its
// Rules::member_not_object); list elements are given to decode unchecked.
template <class T>
struct Codec {
  std::function<OrderedJson(const T&)> encode;
  std::function<Result<>(const JsonValue&, T&)> decode;
  bool object = false;
};

// One member of record R: its key and how it is put into and read from the object.
template <class R>
struct Field {
  std::string key;
  Options options;
  // Adds the member to `object`, or leaves it out.
  std::function<void(const R&, OrderedJson& object)> put;
  // Reads one value (possibly null) found under the key; errors carry the key.
  std::function<Result<>(const JsonValue&, R&, const Rules&)> get;
  // For a member declared as a record: its unknown members (see UnknownMember).
  std::function<std::optional<std::string>(const JsonValue&)> unknown;
};

template <class R>
class Record {
 public:
  Record(std::initializer_list<Field<R>> fields, Rules rules = {})
      : fields_(fields), rules_(rules) {}

  // The record as a JSON object, members in table order.
  OrderedJson Encode(const R& record) const {
    OrderedJson j = OrderedJson::object();
    for (const Field<R>& f : fields_) {
      if (f.put) f.put(record, j);
    }
    return j;
  }

  // Decodes `value` over `record`. Fails with rules().not_object when `value` is
  // not an object, and with "KEY: cause" for a member.
  Result<> Decode(const JsonValue& value, R& record) const {
    if (value.is_null() && rules_.null_keeps) return {};
    if (!value.is_object()) return Error(std::string(rules_.not_object));
    return DecodeMembers(value, record);
  }

  // Decodes the members of an object already checked to be one.
  Result<> DecodeMembers(const JsonValue& object, R& record) const {
    for (const Field<R>& f : fields_) {
      if (!f.get) continue;
      bool seen = false;
      if (rules_.lookup == Lookup::kLast) {
        if (const JsonValue* v = object.Find(f.key)) {
          seen = !v->is_null();
          KV_TRY(f.get(*v, record, rules_));
        }
      } else {
        for (const auto& m : object.members()) {
          if (!KeyMatches(m.key, f.key)) continue;
          seen = seen || !m.value.is_null();
          KV_TRY(f.get(m.value, record, rules_));
        }
      }
      if (f.options.required && !seen) return Error(f.key + ": missing");
    }
    return {};
  }

  // Parses `text` as JSON and decodes it over `record`.
  Result<> Parse(std::string_view text, R& record) const {
    KV_ASSIGN_OR_RETURN(JsonValue value, ParseJson(text));
    return Decode(value, record);
  }

  const Rules& rules() const { return rules_; }

  // The first member of `object` whose name the table does not declare (letters
  // compared without regard to ASCII case), as "unknown field \"NAME\""; then,
  // in table order, the same for the object under each member declared as a
  // record, with its key in front ("kdf: unknown field ..."). None when every
  // member is known. For files whose readers refuse what they do not know.
  std::optional<std::string> UnknownMember(const JsonValue& object) const {
    for (const auto& m : object.members()) {
      bool known = false;
      for (const Field<R>& f : fields_) known = known || EqualFoldAscii(m.key, f.key);
      if (!known) return "unknown field \"" + m.key + "\"";
    }
    for (const Field<R>& f : fields_) {
      if (!f.unknown || !f.get) continue;
      const JsonValue* v = object.Find(f.key);
      if (v == nullptr || !v->is_object()) continue;
      if (auto u = f.unknown(*v)) return f.key + ": " + *u;
    }
    return std::nullopt;
  }

 private:
  static bool KeyMatches(std::string_view member, std::string_view key);

  std::vector<Field<R>> fields_;
  Rules rules_;
};

// Member names match as JsonValue::Find matches them.
bool KeysMatch(std::string_view member, std::string_view key);

template <class R>
bool Record<R>::KeyMatches(std::string_view member, std::string_view key) {
  return KeysMatch(member, key);
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Inner = T;
};

template <class T>
constexpr bool kScalar =
    std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, Time>;

// The element of a member type: T, optional<T>, vector<T> or optional<vector<T>>.
template <class M>
struct ElementOf {
  using Type = M;
};
template <class T>
struct ElementOf<std::optional<T>> {
  using Type = typename ElementOf<T>::Type;
};
template <class T>
requires(!std::is_same_v<T, bool>) struct ElementOf<std::vector<T>> {
  using Type = T;
};

// A double as the integer it equals, when it is whole and exact.
inline OrderedJson WholeAsInteger(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

Result<> DecodeTime(const JsonValue& v, Time& out, TimeRules rules);
OrderedJson EncodeTime(const Time& t);

template <class T>
Codec<T> ScalarCodec(Number number, TimeRules time_rules = {}) {
  static_assert(kScalar<T>, "not a scalar member; pass the member's record");
  Codec<T> c;
  if constexpr (std::is_same_v<T, Time>) {
    c.encode = [](const Time& t) { return EncodeTime(t); };
    c.decode = [time_rules](const JsonValue& v, Time& out) {
      return DecodeTime(v, out, time_rules);
    };
  } else if constexpr (std::is_same_v<T, std::string>) {
    c.encode = [](const std::string& s) { return OrderedJson(s); };
    c.decode = [](const JsonValue& v, std::string& out) -> Result<> {
      KV_ASSIGN_OR_RETURN(out, v.AsString());
      return {};
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    c.encode = [](const bool& b) { return OrderedJson(b); };
    c.decode = [](const JsonValue& v, bool& out) -> Result<> {
      KV_ASSIGN_OR_RETURN(out, v.AsBool());
      return {};
    };
  } else if constexpr (std::is_floating_point_v<T>) {
    if (number == Number::kWholeAsInteger) {
      c.encode = [](const T& d) { return WholeAsInteger(static_cast<double>(d)); };
    } else {
      c.encode = [](const T& d) { return OrderedJson(d); };
    }
    c.decode = [](const JsonValue& v, T& out) -> Result<> {
      KV_ASSIGN_OR_RETURN(double d, v.AsDouble());
      out = static_cast<T>(d);
      return {};
    };
  } else {
    c.encode = [](const T& i) { return OrderedJson(i); };
    c.decode = [](const JsonValue& v, T& out) -> Result<> {
      KV_ASSIGN_OR_RETURN(out, v.AsInt<T>());
      return {};
    };
  }
  return c;
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value() || IsEmpty(*v);
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;  // a record without == is never empty
  }
}

// Decodes a non-null value into `out` of member type M, elements through `codec`.
template <class M, class E>
Result<> DecodeShape(const JsonValue& v, M& out, const Codec<E>& codec, const std::string& key,
                     const Rules& rules) {
  if constexpr (IsOptional<M>::value) {
    if constexpr (IsVector<typename IsOptional<M>::Inner>::value) {
      typename IsOptional<M>::Inner list;
      KV_TRY(DecodeShape(v, list, codec, key, rules));
      out = std::move(list);
      return {};
    } else {
      if (!out) out.emplace();
      return DecodeShape(v, *out, codec, key, rules);
    }
  } else if constexpr (IsVector<M>::value && !std::is_same_v<M, E>) {
    if (!v.is_array()) return Error(std::string(rules.not_array)).Wrap(key);
    M list;
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      E element{};
      if (!(items[i].is_null() && rules.null_items_keep)) {
        if (auto r = codec.decode(items[i], element); !r) {
          switch (rules.index) {
            case Index::kBracket:
              return r.error().Wrap(key + "[" + std::to_string(i) + "]");
            case Index::kPath:
              return r.error().Wrap(std::to_string(i)).Wrap(key);
            case Index::kNone:
              return r.error().Wrap(key);
          }
        }
      }
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  } else {
    if (codec.object && !v.is_object()) {
      return Error(std::string(rules.member_not_object)).Wrap(key);
    }
    if (auto r = codec.decode(v, out); !r) return r.error().Wrap(key);
    return {};
  }
}

template <class M, class E>
OrderedJson EncodeShape(const M& v, const Codec<E>& codec) {
  if constexpr (IsOptional<M>::value) {
    if (!v) return nullptr;
    return EncodeShape(*v, codec);
  } else if constexpr (IsVector<M>::value && !std::is_same_v<M, E>) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(codec.encode(e));
    return a;
  } else {
    return codec.encode(v);
  }
}

template <class R, class M, class E>
Field<R> MakeField(std::string_view key, M R::*member, Codec<E> codec, Options options) {
  Field<R> f;
  f.key = std::string(key);
  f.options = options;
  f.put = [key = f.key, member, codec, options](const R& r, OrderedJson& j) {
    const M& v = r.*member;
    if (options.write == Write::kOmitEmpty && IsEmpty(v)) return;
    if (options.write == Write::kNullWhenEmpty && IsEmpty(v)) {
      j[key] = nullptr;
      return;
    }
    if constexpr (IsOptional<M>::value) {
      if (options.write == Write::kOmitAbsent && !v) return;
    }
    j[key] = EncodeShape(v, codec);
  };
  f.get = [key = f.key, member, codec, options](const JsonValue& v, R& r,
                                                const Rules& rules) -> Result<> {
    M& out = r.*member;
    if (v.is_null()) {
      if (options.null == Null::kClear) out = M{};
      return {};
    }
    return DecodeShape(v, out, codec, key, rules);
  };
  return f;
}

}  // namespace detail

// The codec of record T's values, for list elements and custom members.
template <class T>
Codec<T> RecordCodec(const Record<T>& record) {
  const Record<T>* p = &record;
  return {[p](const T& v) { return p->Encode(v); },
          [p](const JsonValue& v, T& out) { return p->Decode(v, out); }, true};
}

// The codec of a record kept by its own functions (another package's ToJson and
// FromJson): an object codec, as RecordCodec.
template <class T>
Codec<T> ObjectCodec(std::function<OrderedJson(const T&)> encode,
                     std::function<Result<>(const JsonValue&, T&)> decode) {
  return {std::move(encode), std::move(decode), true};
}

// The codec of a record whose own package keeps `OrderedJson ToJson(const T&)` and
// `Result<> FromJson(const JsonValue&, T&)` (found by argument-dependent lookup):
// an object codec, as RecordCodec.
template <class T>
Codec<T> ViaToJson() {
  return ObjectCodec<T>([](const T& v) { return ToJson(v); },
                        [](const JsonValue& j, T& v) { return FromJson(j, v); });
}

// A member of a scalar kind, or an optional or list of one.
template <class R, class M>
Field<R> Member(std::string_view key, M R::*member, Options options = {}) {
  using E = typename detail::ElementOf<M>::Type;
  return detail::MakeField(key, member, detail::ScalarCodec<E>(options.number, options.time),
                           options);
}

// A member holding record T, or an optional or list of them. The record's value is
// decoded over the present one; a list's elements each start from T{}.
template <class R, class M, class T>
requires std::is_same_v<typename detail::ElementOf<M>::Type, T> Field<R> Member(
    std::string_view key, M R::*member, const Record<T>& record, Options options = {}) {
  Field<R> f = detail::MakeField(key, member, RecordCodec(record), options);
  if constexpr (!detail::IsVector<M>::value) {
    f.unknown = [p = &record](const JsonValue& v) { return p->UnknownMember(v); };
  }
  return f;
}

// A member of element type E written and read by `codec`: E, an optional or a list.
template <class R, class M, class E>
Field<R> Member(std::string_view key, M R::*member, Codec<E> codec, Options options = {}) {
  return detail::MakeField(key, member, std::move(codec), options);
}

// A fixed array of N slots: written whole; read element by element over the slots
// in order ("KEY: I: cause"), extra elements ignored, slots the array does not
// reach set to `zero` (kept when `zero` is nullopt), a null element keeping its
// slot. Null keeps every slot.
template <class R, class T, std::size_t N>
Field<R> Fixed(std::string_view key, std::array<T, N> R::*member,
               std::type_identity_t<Codec<T>> codec, std::type_identity_t<std::optional<T>> zero,
               Options options = {}) {
  Field<R> f;
  f.key = std::string(key);
  f.options = options;
  f.put = [key = f.key, member, codec](const R& r, OrderedJson& j) {
    OrderedJson a = OrderedJson::array();
    for (const T& e : r.*member) a.push_back(codec.encode(e));
    j[key] = std::move(a);
  };
  f.get = [key = f.key, member, codec, zero](const JsonValue& v, R& r,
                                             const Rules& rules) -> Result<> {
    if (v.is_null()) return {};
    if (!v.is_array()) return Error(std::string(rules.not_array)).Wrap(key);
    auto& out = r.*member;
    const auto& items = v.items();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= items.size()) {
        if (zero) out[i] = *zero;
        continue;
      }
      if (items[i].is_null()) continue;
      if (auto e = codec.decode(items[i], out[i]); !e) {
        return e.error().Wrap(std::to_string(i)).Wrap(key);
      }
    }
    return {};
  };
  return f;
}

// The member only where the table writes it, or only where it reads it: for a
// record whose members are read in another order than they are written.
template <class R>
Field<R> WriteOnly(Field<R> field) {
  field.get = nullptr;
  return field;
}
template <class R>
Field<R> ReadOnly(Field<R> field) {
  field.put = nullptr;
  return field;
}

// The codec of a scalar kind, for Fixed() and Member(key, member, codec).
template <class T>
Codec<T> Scalar(Number number = Number::kAsIs) {
  return detail::ScalarCodec<T>(number);
}

// A member whose form is its own. `put` returns the value to write, or nullopt to
// leave the member out; `get` reads one value found under the key (null included)
// and its errors are given the key. Either may be null: a member only written
// or only read.
template <class R>
Field<R> Custom(std::string_view key, std::function<std::optional<OrderedJson>(const R&)> put,
                std::function<Result<>(const JsonValue&, R&)> get, Options options = {}) {
  Field<R> f;
  f.key = std::string(key);
  f.options = options;
  if (put) {
    f.put = [key = f.key, put](const R& r, OrderedJson& j) {
      if (auto v = put(r)) j[key] = std::move(*v);
    };
  }
  if (get) {
    f.get = [key = f.key, get](const JsonValue& v, R& r, const Rules&) -> Result<> {
      if (auto e = get(v, r); !e) return e.error().Wrap(key);
      return {};
    };
  }
  return f;
}

}  // namespace kv::json
