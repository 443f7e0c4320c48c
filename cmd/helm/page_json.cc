#include "cmd/helm/page_json.h"

#include "internal/base/json_record.h"
#include "internal/base/unicode.h"
#include "internal/config/codec.h"

namespace kv::helm {
namespace {

// A value holding every key the settings record has, for the unknown-key check.
config::Settings SettingsShape() {
  config::Settings s = config::Defaults();
  s.SourcePath = "C:\\";
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  s.SourceExcludes = std::vector<std::string>{"C:\\x"};
  s.LogLevel = "info";
  s.RetentionMax = 1;
  s.BackupNonWindowsPartitions = true;
  s.Schedule.ActivatedAt = "2026-01-01T00:00:00Z";
  return s;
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

// Members of a body that hold a record or a list: a value of the wrong kind is
// "KEY: json: expected an object" or "KEY: json: expected an array", a list
// element's error names the list only.
constexpr json::Rules kRules{.member_not_object = "json: expected an object",
                             .not_array = "json: expected an array",
                             .index = json::Index::kNone};

// A body's record and its shape: the record's encoding of `sample`, which holds
// every key the record has.
template <class T>
Result<T> DecodeBody(std::string_view body, const json::Record<T>& record, const T& sample) {
  static const OrderedJson shape = record.Encode(sample);
  return Decode<T>(body, shape,
                   [&record](const JsonValue& v, T& out) { return record.DecodeMembers(v, out); });
}

}  // namespace

Result<saveInput> DecodeSaveInput(std::string_view body) {
  using json::Member;
  static const json::Record<saveInput>& record = *new json::Record<saveInput>(
      {
          Member("settings", &saveInput::settings, json::ViaToJson<config::Settings>()),
          Member("password", &saveInput::password),
          Member("credentialToken", &saveInput::credentialToken),
      },
      kRules);
  saveInput sample;
  sample.settings = SettingsShape();
  return DecodeBody(body, record, sample);
}

Result<startInput> DecodeStartInput(std::string_view body) {
  static const json::Record<startInput>& record = *new json::Record<startInput>(
      {
          json::Member("currentPassword", &startInput::currentPassword),
          json::Member("confirmed", &startInput::confirmed),
      },
      kRules);
  return DecodeBody(body, record, startInput{});
}

Result<warningInput> DecodeWarningInput(std::string_view body) {
  static const json::Record<warningInput>& record =
      *new json::Record<warningInput>({json::Member("paths", &warningInput::paths)}, kRules);
  return DecodeBody(body, record, warningInput{{""}});
}

Result<credentialRequest> DecodeCredentialRequest(std::string_view body) {
  static const json::Record<credentialRequest>& record = *new json::Record<credentialRequest>(
      {
          json::Member("path", &credentialRequest::Path),
          json::Member("domain", &credentialRequest::Domain),
          json::Member("username", &credentialRequest::Username),
      },
      kRules);
  return DecodeBody(body, record, credentialRequest{});
}

Result<config::Command> DecodeCommand(std::string_view body) {
  static const OrderedJson shape = config::ToJson(config::Command{});
  return Decode<config::Command>(body, shape,
                                 [](const JsonValue& v, config::Command& out) -> Result<> {
                                   return config::FromJson(v, out);
                                 });
}

}  // namespace kv::helm
