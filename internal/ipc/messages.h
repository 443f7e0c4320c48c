#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/commandrun/commandrun.h"
#include "internal/config/settings.h"
#include "internal/ipc/status.h"

// The records that travel on the service's pipe: one Request from the client, one
// Response from the service, each one JSON object.
//
// Encoding writes the keys in the order of the record's fields and leaves out the
// keys marked "omitted when empty" when they hold false, 0, "", an empty list or
// nothing. Decoding is lenient: keys match without regard to case, unknown keys
// are ignored, a missing key or a null keeps the field's value, and a value of the
// wrong kind fails with "KEY: cause" (the record keeps what was decoded so far).
namespace kv::ipc {

// The pipe of the service, its access list, and the protocol version.
inline constexpr char kPipeName[] = "\\\\.\\pipe\\KelvoraScheduler.v1";
inline constexpr char kPipeSecurityDescriptor[] =
    "D:P(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";
inline constexpr std::int64_t kIPCVersion = 1;

// One request. Keys: "command" (omitted when absent), "ipc_version", "type",
// then, each omitted when empty, "settings", "password", "password_provided",
// "domain", "username", "log_name", "repository_path", "current_password".
struct Request {
  std::optional<config::Command> Command;  // TestCommand
  std::int64_t IPCVersion = 0;
  std::string Type;
  std::optional<config::Settings> Settings;  // SaveSettings
  std::string Password;                      // SaveSettings: the SMB password
  bool PasswordProvided = false;             // SaveSettings
  std::string Domain;
  std::string Username;
  std::string LogName;          // GetRunLog
  std::string RepositoryPath;   // StartViewHost
  std::string CurrentPassword;  // StartBackupNow: the backup password

  bool operator==(const Request&) const = default;
};

// One run log in a RunLogList: "name", "started_at" (local YYYY/MM/DD hh:mm:ss),
// "size", "active".
struct RunLogInfo {
  std::string Name;
  std::string StartedAt;
  std::int64_t Size = 0;
  bool Active = false;

  bool operator==(const RunLogInfo&) const = default;
};

// Where the service's destination is: "backend", "path", then "domain" and
// "username" (each omitted when empty).
struct DestinationAccess {
  std::string Backend;
  std::string Path;
  std::string Domain;
  std::string Username;

  bool operator==(const DestinationAccess&) const = default;
};

// The browse-and-restore host: "url", "token" (omitted when empty), "mode",
// "path" (omitted when empty).
struct ViewHostInfo {
  std::string URL;
  std::string Token;
  std::uint8_t Mode = 0;
  std::string Path;

  bool operator==(const ViewHostInfo&) const = default;
};

// One reply. Always present: "can_manage_commands", "ipc_version", "type", "ok";
// every other key is omitted when empty. Order: can_manage_commands,
// execution_account, command_result, ipc_version, type, ok, message, error,
// settings, status, run_logs, log_name, log_text, destination, view_host,
// encryption_configured, repository_encrypted.
struct Response {
  bool CanManageCommands = false;
  std::string ExecutionAccount;
  std::optional<commandrun::Result> CommandResult;
  std::int64_t IPCVersion = 0;
  std::string Type;
  bool OK = false;
  std::string Message;
  std::string Error;
  std::optional<config::Settings> Settings;
  std::optional<ipc::Status> Status;
  std::vector<RunLogInfo> RunLogs;
  std::string LogName;
  std::string LogText;
  std::optional<DestinationAccess> Destination;
  std::optional<ViewHostInfo> ViewHost;
  bool EncryptionConfigured = false;
  bool RepositoryEncrypted = false;

  bool operator==(const Response&) const = default;
};

// The reply {ipc_version 1, type "Error", ok false, error `text`}.
Response ErrorResponse(std::string text);

OrderedJson ToJson(const Request& request);
OrderedJson ToJson(const Response& response);
OrderedJson ToJson(const RunLogInfo& info);
OrderedJson ToJson(const DestinationAccess& access);
OrderedJson ToJson(const ViewHostInfo& info);

Result<> FromJson(const JsonValue& json, Request& request);
Result<> FromJson(const JsonValue& json, Response& response);
Result<> FromJson(const JsonValue& json, RunLogInfo& info);
Result<> FromJson(const JsonValue& json, DestinationAccess& access);
Result<> FromJson(const JsonValue& json, ViewHostInfo& info);
// The command result of a command test: "exit_code", "stdout", "stderr", "error",
// "timed_out".
Result<> FromJson(const JsonValue& json, commandrun::Result& result);

}  // namespace kv::ipc
