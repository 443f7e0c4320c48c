#include "internal/config/codec.h"

#include <functional>

#include "internal/base/unicode.h"

namespace kv::config {
namespace {

OrderedJson ListJson(const TextList& list) {
  if (!list) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const std::string& s : *list) a.push_back(s);
  return a;
}

bool KeyMatches(std::string_view member, std::string_view key) {
  return member == key || FoldCase(member) == FoldCase(key);
}

// Applies `decode` to every member of `object` named `key`, in input order.
Result<> EachMember(const JsonValue& object, std::string_view key,
                    const std::function<Result<>(const JsonValue&)>& decode) {
  for (const auto& m : object.members()) {
    if (!KeyMatches(m.key, key)) continue;
    if (auto r = decode(m.value); !r) return r.error().Wrap(key);
  }
  return {};
}

Result<> Text(const JsonValue& v, std::string& out) {
  if (v.is_null()) return {};
  KV_ASSIGN_OR_RETURN(out, v.AsString());
  return {};
}

Result<> Bool(const JsonValue& v, bool& out) {
  if (v.is_null()) return {};
  KV_ASSIGN_OR_RETURN(out, v.AsBool());
  return {};
}

Result<> Int(const JsonValue& v, std::int64_t& out) {
  if (v.is_null()) return {};
  KV_ASSIGN_OR_RETURN(out, v.AsInt64());
  return {};
}

Result<> List(const JsonValue& v, TextList& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return Error("json: expected an array");
  std::vector<std::string> list;
  for (const JsonValue& item : v.items()) {
    std::string s;
    if (auto r = Text(item, s); !r) return r;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Decodes `v` as an object member by member; null keeps `out`.
template <class Record>
Result<> Object(const JsonValue& v, Record& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: expected an object");
  return FromJson(v, out);
}

// A fixed-length array: elements decoded over the slots in order, unreached slots
// set to `zero`, extra elements ignored; null keeps every slot.
template <class T, std::size_t N, class Decode>
Result<> Fixed(const JsonValue& v, std::array<T, N>& out, const T& zero, Decode decode) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Error("json: expected an array");
  const auto& items = v.items();
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= items.size()) {
      out[i] = zero;
      continue;
    }
    if (auto r = decode(items[i], out[i]); !r) return r.error().Wrap(std::to_string(i));
  }
  return {};
}

}  // namespace

OrderedJson ToJson(const Command& c) {
  OrderedJson j = OrderedJson::object();
  j["condition"] = c.Condition;
  j["executable"] = c.Executable;
  j["arguments"] = c.Arguments;
  j["timeout_seconds"] = c.TimeoutSeconds;
  return j;
}

OrderedJson ToJson(const Connection& c) {
  OrderedJson j = OrderedJson::object();
  j["backend"] = c.Backend;
  j["unc_or_path"] = c.Path;
  j["domain"] = c.Domain;
  j["username"] = c.Username;
  j["smb_auth"] = c.SMBAuth;
  j["password_configured"] = c.PasswordConfigured;
  j["connection_ok"] = c.ConnectionOK;
  return j;
}

OrderedJson ToJson(const Exclude& e) {
  OrderedJson j = OrderedJson::object();
  j["folders"] = ListJson(e.Folders);
  j["patterns"] = ListJson(e.Patterns);
  j["defaults_enabled"] = e.DefaultsEnabled;
  return j;
}

OrderedJson ToJson(const Schedule& s) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.Enabled;
  OrderedJson days = OrderedJson::array();
  for (bool d : s.Weekdays) days.push_back(d);
  j["weekdays"] = std::move(days);
  j["time"] = s.Time;
  if (!s.ActivatedAt.empty()) j["activated_at"] = s.ActivatedAt;
  return j;
}

OrderedJson ToJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  OrderedJson commands = OrderedJson::array();
  for (const Command& c : s.Commands) commands.push_back(ToJson(c));
  j["commands"] = std::move(commands);
  j["schema_version"] = s.SchemaVersion;
  j["connection"] = ToJson(s.Connection);
  if (!s.SourcePath.empty()) j["source_path"] = s.SourcePath;
  j["source_paths"] = ListJson(s.SourcePaths);
  if (s.SourceExcludes && !s.SourceExcludes->empty()) {
    j["source_excludes"] = ListJson(s.SourceExcludes);
  }
  j["exclude"] = ToJson(s.Exclude);
  j["schedule"] = ToJson(s.Schedule);
  if (!s.LogLevel.empty()) j["log_level"] = s.LogLevel;
  if (s.RetentionMax != 0) j["retention_max_generations"] = s.RetentionMax;
  if (s.BackupNonWindowsPartitions) j["backup_non_windows_partitions"] = true;
  j["verify_after_backup"] = s.VerifyAfterBackup;
  return j;
}

Result<> FromJson(const JsonValue& j, Command& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: expected an object");
  KV_TRY(EachMember(j, "condition", [&](const JsonValue& v) { return Text(v, c.Condition); }));
  KV_TRY(EachMember(j, "executable", [&](const JsonValue& v) { return Text(v, c.Executable); }));
  KV_TRY(EachMember(j, "arguments", [&](const JsonValue& v) { return Text(v, c.Arguments); }));
  KV_TRY(EachMember(j, "timeout_seconds",
                    [&](const JsonValue& v) { return Int(v, c.TimeoutSeconds); }));
  return {};
}

Result<> FromJson(const JsonValue& j, Connection& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: expected an object");
  KV_TRY(EachMember(j, "backend", [&](const JsonValue& v) { return Text(v, c.Backend); }));
  KV_TRY(EachMember(j, "unc_or_path", [&](const JsonValue& v) { return Text(v, c.Path); }));
  KV_TRY(EachMember(j, "domain", [&](const JsonValue& v) { return Text(v, c.Domain); }));
  KV_TRY(EachMember(j, "username", [&](const JsonValue& v) { return Text(v, c.Username); }));
  KV_TRY(EachMember(j, "smb_auth", [&](const JsonValue& v) { return Text(v, c.SMBAuth); }));
  KV_TRY(EachMember(j, "password_configured",
                    [&](const JsonValue& v) { return Bool(v, c.PasswordConfigured); }));
  KV_TRY(EachMember(j, "connection_ok",
                    [&](const JsonValue& v) { return Bool(v, c.ConnectionOK); }));
  return {};
}

Result<> FromJson(const JsonValue& j, Exclude& e) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: expected an object");
  KV_TRY(EachMember(j, "folders", [&](const JsonValue& v) { return List(v, e.Folders); }));
  KV_TRY(EachMember(j, "patterns", [&](const JsonValue& v) { return List(v, e.Patterns); }));
  KV_TRY(EachMember(j, "defaults_enabled",
                    [&](const JsonValue& v) { return Bool(v, e.DefaultsEnabled); }));
  return {};
}

Result<> FromJson(const JsonValue& j, Schedule& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: expected an object");
  KV_TRY(EachMember(j, "enabled", [&](const JsonValue& v) { return Bool(v, s.Enabled); }));
  KV_TRY(EachMember(j, "weekdays", [&](const JsonValue& v) {
    return Fixed(v, s.Weekdays, false, [](const JsonValue& item, bool& day) { return Bool(item, day); });
  }));
  KV_TRY(EachMember(j, "time", [&](const JsonValue& v) { return Text(v, s.Time); }));
  KV_TRY(EachMember(j, "activated_at", [&](const JsonValue& v) { return Text(v, s.ActivatedAt); }));
  return {};
}

Result<> FromJson(const JsonValue& j, Settings& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: expected an object");
  const Command cleared{.Condition = "", .Executable = "", .Arguments = "", .TimeoutSeconds = 0};
  KV_TRY(EachMember(j, "commands", [&](const JsonValue& v) {
    return Fixed(v, s.Commands, cleared,
                 [](const JsonValue& item, Command& c) { return Object(item, c); });
  }));
  KV_TRY(EachMember(j, "schema_version", [&](const JsonValue& v) { return Int(v, s.SchemaVersion); }));
  KV_TRY(EachMember(j, "connection", [&](const JsonValue& v) { return Object(v, s.Connection); }));
  KV_TRY(EachMember(j, "source_path", [&](const JsonValue& v) { return Text(v, s.SourcePath); }));
  KV_TRY(EachMember(j, "source_paths", [&](const JsonValue& v) { return List(v, s.SourcePaths); }));
  KV_TRY(EachMember(j, "source_excludes",
                    [&](const JsonValue& v) { return List(v, s.SourceExcludes); }));
  KV_TRY(EachMember(j, "exclude", [&](const JsonValue& v) { return Object(v, s.Exclude); }));
  KV_TRY(EachMember(j, "schedule", [&](const JsonValue& v) { return Object(v, s.Schedule); }));
  KV_TRY(EachMember(j, "log_level", [&](const JsonValue& v) { return Text(v, s.LogLevel); }));
  KV_TRY(EachMember(j, "retention_max_generations",
                    [&](const JsonValue& v) { return Int(v, s.RetentionMax); }));
  KV_TRY(EachMember(j, "backup_non_windows_partitions",
                    [&](const JsonValue& v) { return Bool(v, s.BackupNonWindowsPartitions); }));
  KV_TRY(EachMember(j, "verify_after_backup",
                    [&](const JsonValue& v) { return Bool(v, s.VerifyAfterBackup); }));
  return {};
}

}  // namespace kv::config
