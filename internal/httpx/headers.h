#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"

namespace kv::httpx {

// An ordered list of HTTP header fields. Names compare without regard to ASCII
// letter case; a name may occur more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The value of the first field named `name`, or none.
  std::optional<std::string> Get(std::string_view name) const;
  // The value of the first field named `name`, or empty text.
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // How many fields are named `name`.
  std::size_t Count(std::string_view name) const;
  // Replaces every field named `name` by one field with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping those of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The standard reason phrase of an HTTP status ("Not Found"), or empty text.
std::string_view StatusText(int status);

// Decodes percent escapes ("%2F") and, when `plus_is_space`, "+" as a blank.
// Fails (none) on a malformed escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space);

// Query components are escaped by kv::QueryEscape (internal/base/encoding.h).
using ::kv::QueryEscape;

// The decoded key/value pairs of a query string ("a=1&b=x%20y"), in order. Pairs
// that cannot be decoded are dropped; a key without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The value of the first pair named exactly `key` in `query`, or empty text.
std::string QueryValue(std::string_view query, std::string_view key);

// An absolute "http://" URL split into its parts.
struct URL {
  std::string host;    // "127.0.0.1:8080" (host and optional port, as written)
  std::string target;  // path and query, "/" when the URL has no path
};

// Parses an "http://host[:port][/path][?query]" URL. Fails (none) for any other
// scheme, a missing host, or a fragment.
std::optional<URL> ParseURL(std::string_view url);

}  // namespace kv::httpx
