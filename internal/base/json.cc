/*
 * Writes JSON text from OrderedJson values and parses JSON text into JsonValue trees. Output goes
 * through Dump, which replaces invalid UTF-8 and escapes characters special to HTML. Input goes
 * through ParseJson or ParseFirstJson, where the library's parser sends events to a
 * JsonTreeBuilder and Finish turns the outcome into a tree or an Error. Members are then looked up
 * with Find and converted with the As methods; ReadField and ReadTimeField combine both steps.
 */
#include "internal/base/json.h"

#include <charconv>

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"

namespace kv {

namespace {

std::string EscapeForHtml(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Looks at keys as well as values and stops at the first bad one, which spares valid input the
// copy that WithValidUtf8 makes.
bool HasInvalidUtf8(const OrderedJson& value) {
  if (value.is_string()) return !IsValidUtf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!IsValidUtf8(key) || HasInvalidUtf8(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (HasInvalidUtf8(item)) return true;
    }
  }
  return false;
}

// A copy whose texts have each invalid byte replaced by U+FFFD, as the reader does
// (the library's own replacement would fold a truncated sequence into one U+FFFD).
OrderedJson WithValidUtf8(const OrderedJson& value) {
  if (value.is_string()) return ToValidUtf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    // Keys that differ in invalid bytes alone can become equal here; the later value then replaces
    // the earlier one.
    for (const auto& [key, member] : value.items()) out[ToValidUtf8(key)] = WithValidUtf8(member);
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(WithValidUtf8(item));
    return out;
  }
  return value;
}

std::string Dump(const OrderedJson& value, int indent) {
  // These characters can only occur inside strings, so escaping them in the whole
  // text is exact.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (HasInvalidUtf8(value)) {
    return EscapeForHtml(WithValidUtf8(value).dump(indent, ' ', false, kReplace));
  }
  return EscapeForHtml(value.dump(indent, ' ', false, kReplace));
}

}  // namespace

std::string JsonIndent(const OrderedJson& value) { return Dump(value, 2) + "\n"; }
std::string JsonIndentNoNewline(const OrderedJson& value) { return Dump(value, 2); }
std::string JsonCompact(const OrderedJson& value) { return Dump(value, -1); }

// Receives the parser's events in text order and grows the tree in place: scalars go to Put,
// containers to Open and later Close. Returning false from an event stops the parse.
class JsonTreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The 513th nested container is refused, which also bounds the recursion of JsonValue::Wipe on a
  // parsed tree.
  static constexpr std::size_t kMaxDepth = 512;

  bool null() override { return Put(JsonValue()); }
  bool boolean(bool v) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kBool;
    j.bool_ = v;
    return Put(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kInt;
    j.int_ = v;
    return Put(std::move(j));
  }
  // The parser reports integers without a minus sign here, so 5 is stored as kUint and -5 as kInt,
  // and the number readers below handle both. An integer too large for 64 bits arrives as a float.
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kUint;
    j.uint_ = v;
    return Put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kFloat;
    j.float_ = v;
    j.string_ = text;
    return Put(std::move(j));
  }
  bool string(string_t& v) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kString;
    j.string_ = std::move(v);
    return Put(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kObject;
    return Open(std::move(j));
  }
  bool key(string_t& k) override {
    // Waits for the value that follows. Put or Open moves it into the parent before a nested
    // object's first key arrives, so one slot is enough.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    JsonValue j;
    j.kind_ = JsonValue::Kind::kArray;
    return Open(std::move(j));
  }
  bool end_array() override { return Close(); }
  // The library's text quotes the input read last ("last read: '...'"), which may
  // be a password or a whole request body; only the position is kept.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The library counts the offending character itself; the offset is 0-based
    // (the input's length for a text that ended too soon).
    error_ = "syntax error at offset " + std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }

  Result<JsonValue> Finish(bool ok) {
    // A stop for depth leaves error_ empty, since parse_error was not called, so the reason is
    // chosen here. The tree is moved out below, so call Finish once.
    if (!ok || !done_) {
      if (error_.empty()) error_ = too_deep_ ? "nesting too deep" : "unexpected end of input";
      return Error("invalid JSON: " + error_);
    }
    return std::move(root_);
  }

 private:
  // Places a finished value into its parent, or makes it the root.
  bool Put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    JsonValue* parent = stack_.back();
    if (parent->kind_ == JsonValue::Kind::kArray) {
      parent->items_.push_back(std::move(v));
    } else {
      parent->members_.push_back({std::move(pending_key_), std::move(v)});
    }
    return true;
  }
  bool Open(JsonValue v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    JsonValue* slot;
    if (stack_.empty()) {
      // Placed before its members are read; they are added through `slot`, and done_ waits for
      // Close.
      root_ = std::move(v);
      slot = &root_;
    } else {
      JsonValue* parent = stack_.back();
      if (parent->kind_ == JsonValue::Kind::kArray) {
        parent->items_.push_back(std::move(v));
        slot = &parent->items_.back();
      } else {
        parent->members_.push_back({std::move(pending_key_), std::move(v)});
        slot = &parent->members_.back().value;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  JsonValue root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because a
  // parent's vector grows only while that parent is on top, with no pointer to its children left
  // on the stack.
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::string error_;
  bool done_ = false;
  bool too_deep_ = false;
};

Result<JsonValue> ParseJson(std::string_view text) {
  std::string input = IsValidUtf8(text) ? std::string(text) : ToValidUtf8(text);
  JsonTreeBuilder builder;
  // The final true makes anything but whitespace after the value an error. ParseFirstJson passes
  // false and stops after the first value, so "{} x" fails here and succeeds there.
  bool ok = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json, true);
  // The text may be a decrypted secret; leave no copy of it behind.
  Wipe(input);
  return builder.Finish(ok);
}

Result<JsonValue> ParseFirstJson(std::string_view text) {
  std::string input = IsValidUtf8(text) ? std::string(text) : ToValidUtf8(text);
  JsonTreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json, false);
  Wipe(input);
  return builder.Finish(ok);
}

void JsonValue::Wipe() {
  kv::Wipe(string_);
  bool_ = false;
  // volatile makes the compiler keep stores to values that may not be read again. kind_ and the
  // number of items and members stay as they are.
  volatile std::int64_t* i = &int_;
  *i = 0;
  volatile std::uint64_t* u = &uint_;
  *u = 0;
  volatile double* f = &float_;
  *f = 0;
  for (JsonValue& item : items_) item.Wipe();
  for (Member& member : members_) {
    kv::Wipe(member.key);
    member.value.Wipe();
  }
}

// The last match wins, exact or differing in case: with members "Name": 1 and "name": 2, asking
// for "Name" gives 2. The pointer leads into this object and holds while the object is unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  const JsonValue* found = nullptr;
  std::string folded;
  for (const auto& m : members_) {
    if (m.key == key) {
      found = &m.value;
      continue;
    }
    if (folded.empty()) folded = FoldCase(key);
    if (FoldCase(m.key) == folded) found = &m.value;
  }
  return found;
}

Result<std::string> JsonValue::AsString() const {
  if (kind_ != Kind::kString) return Error("json: expected a string");
  return string_;
}

Result<bool> JsonValue::AsBool() const {
  if (kind_ != Kind::kBool) return Error("json: expected a boolean");
  return bool_;
}

Result<double> JsonValue::AsDouble() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(int_);
    case Kind::kUint:
      return static_cast<double>(uint_);
    case Kind::kFloat:
      return float_;
    default:
      return Error("json: expected a number");
  }
}

Result<std::int64_t> JsonValue::AsInt64() const {
  switch (kind_) {
    case Kind::kInt:
      return int_;
    case Kind::kUint:
      // 9223372036854775808 fits kUint but is one above the int64 maximum.
      if (uint_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Error("json: number out of range");
      }
      return static_cast<std::int64_t>(uint_);
    // Judged by how the number was written: 1.0 and 1e3 are floats and are refused.
    case Kind::kFloat:
      return Error("json: number is not an integer");
    default:
      return Error("json: expected a number");
  }
}

Result<std::uint64_t> JsonValue::AsUint64() const {
  switch (kind_) {
    case Kind::kInt:
      if (int_ < 0) return Error("json: number out of range");
      return static_cast<std::uint64_t>(int_);
    case Kind::kUint:
      return uint_;
    case Kind::kFloat:
      return Error("json: number is not an integer");
    default:
      return Error("json: expected a number");
  }
}

Result<> ReadField(const JsonValue& object, std::string_view key, std::string& out) {
  const JsonValue* v = object.Find(key);
  // A missing member, a null, or an `object` that is not a JSON object leaves `out` untouched, so
  // a default set by the caller stays. A wrong type under "name" gives "name: json: expected a
  // string".
  if (!v || v->is_null()) return {};
  auto r = v->AsString();
  if (!r) return r.error().Wrap(key);
  out = std::move(*r);
  return {};
}

Result<> ReadField(const JsonValue& object, std::string_view key, bool& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  auto r = v->AsBool();
  if (!r) return r.error().Wrap(key);
  out = *r;
  return {};
}

Result<> ReadTimeField(const JsonValue& object, std::string_view key, Time& out) {
  std::string text;
  KV_TRY(ReadField(object, key, text));
  // An empty text counts as a missing time and leaves `out` as it was.
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  // The parser's text quotes the value; an error about input names no content.
  if (!t) return Error(std::string(key) + ": invalid RFC 3339 time");
  out = *t;
  return {};
}

}  // namespace kv
