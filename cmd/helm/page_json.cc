#include "cmd/helm/page_json.h"

#include "internal/base/unicode.h"
#include "internal/config/codec.h"

namespace kv::helm {
namespace {

// A value holding every key the settings record has, for the unknown-key check.
OrderedJson SettingsShape() {
  config::Settings s = config::Defaults();
  s.SourcePath = "C:\\";
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  s.SourceExcludes = std::vector<std::string>{"C:\\x"};
  s.LogLevel = "info";
  s.RetentionMax = 1;
  s.BackupNonWindowsPartitions = true;
  s.Schedule.ActivatedAt = "2026-01-01T00:00:00Z";
  return config::ToJson(s);
}

// Fails for the first key of `value` that `shape` lacks, looking into objects and
// the elements of arrays along the shape.
Result<> CheckKnownKeys(const JsonValue& value, const OrderedJson& shape) {
  if (value.is_object() && shape.is_object()) {
    for (const JsonValue::Member& m : value.members()) {
      const OrderedJson* match = nullptr;
      for (const auto& [key, child] : shape.items()) {
        if (EqualFold(key, m.key)) {
          match = &child;
          break;
        }
      }
      if (match == nullptr) return Error("json: unknown field \"" + m.key + "\"");
      KV_TRY(CheckKnownKeys(m.value, *match));
    }
  } else if (value.is_array() && shape.is_array() && !shape.empty()) {
    for (const JsonValue& item : value.items()) KV_TRY(CheckKnownKeys(item, shape.front()));
  }
  return {};
}

Result<JsonValue> Parse(std::string_view body, const OrderedJson& shape) {
  auto value = ParseJson(body);
  if (!value) return value.error();
  KV_TRY(CheckKnownKeys(*value, shape));
  if (!value->is_object()) return Error("json: cannot decode a non-object value");
  return value;
}

template <class T, class Fn>
Result<T> Decode(std::string_view body, const OrderedJson& shape, Fn&& fill) {
  T out;
  auto value = Parse(body, shape);
  Result<> filled = value ? fill(*value, out) : Result<>(value.error());
  if (value) value->Wipe();
  if (!filled) return Error("JSON: " + filled.error().message(), filled.error());
  return out;
}

OrderedJson ShapeOf(std::initializer_list<std::pair<const char*, OrderedJson>> keys) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : keys) j[k] = v;
  return j;
}

}  // namespace

Result<saveInput> DecodeSaveInput(std::string_view body) {
  static const OrderedJson shape =
      ShapeOf({{"settings", SettingsShape()}, {"password", ""}, {"credentialToken", ""}});
  return Decode<saveInput>(body, shape, [](const JsonValue& v, saveInput& out) -> Result<> {
    out.settings = config::Defaults();
    if (const JsonValue* s = v.Find("settings"); s && !s->is_null()) {
      if (auto r = config::FromJson(*s, out.settings); !r) return r.error().Wrap("settings");
    }
    KV_TRY(ReadField(v, "password", out.password));
    KV_TRY(ReadField(v, "credentialToken", out.credentialToken));
    return {};
  });
}

Result<startInput> DecodeStartInput(std::string_view body) {
  static const OrderedJson shape = ShapeOf({{"currentPassword", ""}, {"confirmed", false}});
  return Decode<startInput>(body, shape, [](const JsonValue& v, startInput& out) -> Result<> {
    KV_TRY(ReadField(v, "currentPassword", out.currentPassword));
    KV_TRY(ReadField(v, "confirmed", out.confirmed));
    return {};
  });
}

Result<warningInput> DecodeWarningInput(std::string_view body) {
  static const OrderedJson shape = ShapeOf({{"paths", OrderedJson::array({""})}});
  return Decode<warningInput>(body, shape, [](const JsonValue& v, warningInput& out) -> Result<> {
    const JsonValue* paths = v.Find("paths");
    if (!paths || paths->is_null()) return {};
    if (!paths->is_array()) return Error("paths: json: expected an array");
    for (const JsonValue& p : paths->items()) {
      auto text = p.AsString();
      if (!text) return text.error().Wrap("paths");
      out.paths.push_back(*text);
    }
    return {};
  });
}

Result<credentialRequest> DecodeCredentialRequest(std::string_view body) {
  static const OrderedJson shape = ShapeOf({{"path", ""}, {"domain", ""}, {"username", ""}});
  return Decode<credentialRequest>(body, shape,
                                   [](const JsonValue& v, credentialRequest& out) -> Result<> {
                                     KV_TRY(ReadField(v, "path", out.Path));
                                     KV_TRY(ReadField(v, "domain", out.Domain));
                                     KV_TRY(ReadField(v, "username", out.Username));
                                     return {};
                                   });
}

Result<config::Command> DecodeCommand(std::string_view body) {
  static const OrderedJson shape = config::ToJson(config::Command{});
  return Decode<config::Command>(body, shape,
                                 [](const JsonValue& v, config::Command& out) -> Result<> {
                                   return config::FromJson(v, out);
                                 });
}

}  // namespace kv::helm
