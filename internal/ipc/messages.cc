#include "internal/ipc/messages.h"

#include "internal/config/codec.h"
#include "internal/ipc/json_fields.h"

namespace kv::ipc {

using internal::PutOmitEmpty;
using internal::ReadRecord;

namespace {

Result<> NotObject(std::string_view what) {
  return Error("json: cannot decode a non-object value into " + std::string(what));
}

// A list of records: missing or null keeps `out`, anything else replaces it.
Result<> ReadRunLogs(const JsonValue& j, std::vector<RunLogInfo>& out) {
  const JsonValue* v = j.Find("run_logs");
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Error("run_logs: json: value is not an array");
  std::vector<RunLogInfo> logs;
  for (const JsonValue& item : v->items()) {
    RunLogInfo info;
    if (!item.is_null()) {
      auto r = FromJson(item, info);
      if (!r) return r.error().Wrap("run_logs");
    }
    logs.push_back(std::move(info));
  }
  out = std::move(logs);
  return {};
}

}  // namespace

Response ErrorResponse(std::string text) {
  Response r;
  r.IPCVersion = kIPCVersion;
  r.Type = "Error";
  r.OK = false;
  r.Error = std::move(text);
  return r;
}

OrderedJson ToJson(const Request& r) {
  OrderedJson j = OrderedJson::object();
  if (r.Command) j["command"] = config::ToJson(*r.Command);
  j["ipc_version"] = r.IPCVersion;
  j["type"] = r.Type;
  if (r.Settings) j["settings"] = config::ToJson(*r.Settings);
  PutOmitEmpty(j, "password", r.Password);
  PutOmitEmpty(j, "password_provided", r.PasswordProvided);
  PutOmitEmpty(j, "domain", r.Domain);
  PutOmitEmpty(j, "username", r.Username);
  PutOmitEmpty(j, "log_name", r.LogName);
  PutOmitEmpty(j, "repository_path", r.RepositoryPath);
  PutOmitEmpty(j, "current_password", r.CurrentPassword);
  return j;
}

OrderedJson ToJson(const RunLogInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["name"] = info.Name;
  j["started_at"] = info.StartedAt;
  j["size"] = info.Size;
  j["active"] = info.Active;
  return j;
}

OrderedJson ToJson(const DestinationAccess& a) {
  OrderedJson j = OrderedJson::object();
  j["backend"] = a.Backend;
  j["path"] = a.Path;
  PutOmitEmpty(j, "domain", a.Domain);
  PutOmitEmpty(j, "username", a.Username);
  return j;
}

OrderedJson ToJson(const ViewHostInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["url"] = info.URL;
  PutOmitEmpty(j, "token", info.Token);
  j["mode"] = info.Mode;
  PutOmitEmpty(j, "path", info.Path);
  return j;
}

OrderedJson ToJson(const Response& r) {
  OrderedJson j = OrderedJson::object();
  j["can_manage_commands"] = r.CanManageCommands;
  PutOmitEmpty(j, "execution_account", r.ExecutionAccount);
  if (r.CommandResult) j["command_result"] = commandrun::ToJson(*r.CommandResult);
  j["ipc_version"] = r.IPCVersion;
  j["type"] = r.Type;
  j["ok"] = r.OK;
  PutOmitEmpty(j, "message", r.Message);
  PutOmitEmpty(j, "error", r.Error);
  if (r.Settings) j["settings"] = config::ToJson(*r.Settings);
  if (r.Status) j["status"] = ToJson(*r.Status);
  if (!r.RunLogs.empty()) {
    OrderedJson logs = OrderedJson::array();
    for (const RunLogInfo& info : r.RunLogs) logs.push_back(ToJson(info));
    j["run_logs"] = std::move(logs);
  }
  PutOmitEmpty(j, "log_name", r.LogName);
  PutOmitEmpty(j, "log_text", r.LogText);
  if (r.Destination) j["destination"] = ToJson(*r.Destination);
  if (r.ViewHost) j["view_host"] = ToJson(*r.ViewHost);
  PutOmitEmpty(j, "encryption_configured", r.EncryptionConfigured);
  PutOmitEmpty(j, "repository_encrypted", r.RepositoryEncrypted);
  return j;
}

Result<> FromJson(const JsonValue& j, Request& r) {
  if (!j.is_object()) return NotObject("Request");
  KV_TRY(ReadRecord(j, "command", r.Command, [](const JsonValue& v, config::Command& c) {
    return config::FromJson(v, c);
  }));
  KV_TRY(ReadField(j, "ipc_version", r.IPCVersion));
  KV_TRY(ReadField(j, "type", r.Type));
  KV_TRY(ReadRecord(j, "settings", r.Settings, [](const JsonValue& v, config::Settings& s) {
    return config::FromJson(v, s);
  }));
  KV_TRY(ReadField(j, "password", r.Password));
  KV_TRY(ReadField(j, "password_provided", r.PasswordProvided));
  KV_TRY(ReadField(j, "domain", r.Domain));
  KV_TRY(ReadField(j, "username", r.Username));
  KV_TRY(ReadField(j, "log_name", r.LogName));
  KV_TRY(ReadField(j, "repository_path", r.RepositoryPath));
  KV_TRY(ReadField(j, "current_password", r.CurrentPassword));
  return {};
}

Result<> FromJson(const JsonValue& j, RunLogInfo& info) {
  if (!j.is_object()) return NotObject("RunLogInfo");
  KV_TRY(ReadField(j, "name", info.Name));
  KV_TRY(ReadField(j, "started_at", info.StartedAt));
  KV_TRY(ReadField(j, "size", info.Size));
  KV_TRY(ReadField(j, "active", info.Active));
  return {};
}

Result<> FromJson(const JsonValue& j, DestinationAccess& a) {
  if (!j.is_object()) return NotObject("DestinationAccess");
  KV_TRY(ReadField(j, "backend", a.Backend));
  KV_TRY(ReadField(j, "path", a.Path));
  KV_TRY(ReadField(j, "domain", a.Domain));
  KV_TRY(ReadField(j, "username", a.Username));
  return {};
}

Result<> FromJson(const JsonValue& j, ViewHostInfo& info) {
  if (!j.is_object()) return NotObject("ViewHostInfo");
  KV_TRY(ReadField(j, "url", info.URL));
  KV_TRY(ReadField(j, "token", info.Token));
  KV_TRY(ReadField(j, "mode", info.Mode));
  KV_TRY(ReadField(j, "path", info.Path));
  return {};
}

Result<> FromJson(const JsonValue& j, commandrun::Result& r) {
  if (!j.is_object()) return NotObject("Result");
  KV_TRY(ReadField(j, "exit_code", r.ExitCode));
  KV_TRY(ReadField(j, "stdout", r.Stdout));
  KV_TRY(ReadField(j, "stderr", r.Stderr));
  KV_TRY(ReadField(j, "error", r.Error));
  KV_TRY(ReadField(j, "timed_out", r.TimedOut));
  return {};
}

Result<> FromJson(const JsonValue& j, Response& r) {
  if (!j.is_object()) return NotObject("Response");
  KV_TRY(ReadField(j, "can_manage_commands", r.CanManageCommands));
  KV_TRY(ReadField(j, "execution_account", r.ExecutionAccount));
  KV_TRY(ReadRecord(j, "command_result", r.CommandResult,
                    [](const JsonValue& v, commandrun::Result& c) { return FromJson(v, c); }));
  KV_TRY(ReadField(j, "ipc_version", r.IPCVersion));
  KV_TRY(ReadField(j, "type", r.Type));
  KV_TRY(ReadField(j, "ok", r.OK));
  KV_TRY(ReadField(j, "message", r.Message));
  KV_TRY(ReadField(j, "error", r.Error));
  KV_TRY(ReadRecord(j, "settings", r.Settings, [](const JsonValue& v, config::Settings& s) {
    return config::FromJson(v, s);
  }));
  KV_TRY(ReadRecord(j, "status", r.Status,
                    [](const JsonValue& v, ipc::Status& s) { return FromJson(v, s); }));
  KV_TRY(ReadRunLogs(j, r.RunLogs));
  KV_TRY(ReadField(j, "log_name", r.LogName));
  KV_TRY(ReadField(j, "log_text", r.LogText));
  KV_TRY(ReadRecord(j, "destination", r.Destination,
                    [](const JsonValue& v, DestinationAccess& a) { return FromJson(v, a); }));
  KV_TRY(ReadRecord(j, "view_host", r.ViewHost,
                    [](const JsonValue& v, ViewHostInfo& i) { return FromJson(v, i); }));
  KV_TRY(ReadField(j, "encryption_configured", r.EncryptionConfigured));
  KV_TRY(ReadField(j, "repository_encrypted", r.RepositoryEncrypted));
  return {};
}

}  // namespace kv::ipc
