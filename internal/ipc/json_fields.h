#pragma once

#include <cmath>
#include <optional>
#include <string_view>

#include "internal/base/json.h"

// Small helpers of the pipe records' codecs.
namespace kv::ipc::internal {

// Sets `key` when `value` is not empty (false, 0, "").
template <class T>
void PutOmitEmpty(OrderedJson& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

// A rate: an integer when it has no fraction and fits, else the double.
inline OrderedJson JsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

// Lenient read of a double: missing or null keeps `out`.
inline Result<> ReadDouble(const JsonValue& object, std::string_view key, double& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  auto d = v->AsDouble();
  if (!d) return d.error().Wrap(key);
  out = *d;
  return {};
}

// Lenient read of an optional record: missing or null keeps `out`; otherwise the
// record is decoded over a fresh value (or over the present one).
template <class T, class Decode>
Result<> ReadRecord(const JsonValue& object, std::string_view key, std::optional<T>& out,
                    Decode decode) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Error(std::string(key) + ": json: value is not an object");
  if (!out) out.emplace();
  auto r = decode(*v, *out);
  if (!r) return r.error().Wrap(key);
  return {};
}

}  // namespace kv::ipc::internal
