/*
 * Maps the pipe's records to and from JSON through one field table per record type. The same table
 * drives Encode and Decode, so both directions share their keys and their rules. The ToJson and
 * FromJson overloads pick the table for their argument, and Response takes in the tables of its
 * nested records, so a run log reads the same alone or inside a reply. Each table is built on
 * first use and kept until the process ends.
 */
#include "internal/ipc/messages.h"

#include "internal/base/json_record.h"
#include "internal/config/codec.h"

namespace kv::ipc {
namespace {

using json::Member;

// For plain values and lists: an empty one leaves no key, and because a missing key keeps the
// field's value, decoding into a fresh record gives the empty value back.
constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
// Used on the std::optional fields, where an unset one leaves no key.
constexpr json::Options kOmitAbsent{.write = json::Write::kOmitAbsent};

// The records of the pipe: a member record that is not an object fails with
// "KEY: json: value is not an object", the record itself with the name of its type.
json::Rules PipeRules(std::string_view not_object) {
  // The callers pass string literals, so the view stays valid for as long as the static tables
  // built with it.
  return {.not_object = not_object,
          .member_not_object = "json: value is not an object",
          .not_array = "json: value is not an array",
          .index = json::Index::kNone,
          .null_items_keep = true};
}

// The order of the members is the order of the keys on the pipe, and the golden tests compare
// whole texts, so moving a line changes the format.
const json::Record<Request>& RequestRecord() {
  // A function-local static is initialized once even when several threads arrive together, as they
  // can here: the server decodes requests on its serving threads.
  static const json::Record<Request> record(
      {
          Member("command", &Request::Command, json::ViaToJson<config::Command>(), kOmitAbsent),
          Member("ipc_version", &Request::IPCVersion),
          Member("type", &Request::Type),
          Member("settings", &Request::Settings, json::ViaToJson<config::Settings>(), kOmitAbsent),
          Member("password", &Request::Password, kOmitEmpty),
          Member("password_provided", &Request::PasswordProvided, kOmitEmpty),
          Member("domain", &Request::Domain, kOmitEmpty),
          Member("username", &Request::Username, kOmitEmpty),
          Member("log_name", &Request::LogName, kOmitEmpty),
          Member("repository_path", &Request::RepositoryPath, kOmitEmpty),
          Member("current_password", &Request::CurrentPassword, kOmitEmpty),
      },
      PipeRules("json: cannot decode a non-object value into Request"));
  return record;
}

// No member has an omit option, so a log without a start time still gets "started_at":"" and an
// empty one "size":0.
const json::Record<RunLogInfo>& RunLogInfoRecord() {
  static const json::Record<RunLogInfo> record(
      {
          Member("name", &RunLogInfo::Name),
          Member("started_at", &RunLogInfo::StartedAt),
          Member("size", &RunLogInfo::Size),
          Member("active", &RunLogInfo::Active),
      },
      PipeRules("json: cannot decode a non-object value into RunLogInfo"));
  return record;
}

const json::Record<DestinationAccess>& DestinationAccessRecord() {
  static const json::Record<DestinationAccess> record(
      {
          Member("backend", &DestinationAccess::Backend),
          Member("path", &DestinationAccess::Path),
          Member("domain", &DestinationAccess::Domain, kOmitEmpty),
          Member("username", &DestinationAccess::Username, kOmitEmpty),
      },
      PipeRules("json: cannot decode a non-object value into DestinationAccess"));
  return record;
}

// Mode is a std::uint8_t but travels as a number, not as a character.
const json::Record<ViewHostInfo>& ViewHostInfoRecord() {
  static const json::Record<ViewHostInfo> record(
      {
          Member("url", &ViewHostInfo::URL),
          Member("token", &ViewHostInfo::Token, kOmitEmpty),
          Member("mode", &ViewHostInfo::Mode),
          Member("path", &ViewHostInfo::Path, kOmitEmpty),
      },
      PipeRules("json: cannot decode a non-object value into ViewHostInfo"));
  return record;
}

// "ok" has no omit option, so a failed reply says false outright. An empty run_logs leaves no key;
// a reader tells an empty list from another kind of reply by "type".
const json::Record<Response>& ResponseRecord() {
  static const json::Record<Response> record(
      {
          Member("can_manage_commands", &Response::CanManageCommands),
          Member("execution_account", &Response::ExecutionAccount, kOmitEmpty),
          Member("command_result", &Response::CommandResult, commandrun::ResultRecord(),
                 kOmitAbsent),
          Member("ipc_version", &Response::IPCVersion),
          Member("type", &Response::Type),
          Member("ok", &Response::OK),
          Member("message", &Response::Message, kOmitEmpty),
          Member("error", &Response::Error, kOmitEmpty),
          Member("settings", &Response::Settings, json::ViaToJson<config::Settings>(), kOmitAbsent),
          Member("status", &Response::Status, json::ViaToJson<Status>(), kOmitAbsent),
          Member("run_logs", &Response::RunLogs, RunLogInfoRecord(), kOmitEmpty),
          Member("log_name", &Response::LogName, kOmitEmpty),
          Member("log_text", &Response::LogText, kOmitEmpty),
          Member("destination", &Response::Destination, DestinationAccessRecord(), kOmitAbsent),
          Member("view_host", &Response::ViewHost, ViewHostInfoRecord(), kOmitAbsent),
          Member("encryption_configured", &Response::EncryptionConfigured, kOmitEmpty),
          Member("repository_encrypted", &Response::RepositoryEncrypted, kOmitEmpty),
      },
      PipeRules("json: cannot decode a non-object value into Response"));
  return record;
}

}  // namespace

Response ErrorResponse(std::string text) {
  Response r;
  // The server sets the version itself only on what a handler returns. Its own refusals go out as
  // built here and would otherwise carry ipc_version 0.
  r.IPCVersion = kIPCVersion;
  r.Type = "Error";
  r.OK = false;
  r.Error = std::move(text);
  return r;
}

OrderedJson ToJson(const Request& r) { return RequestRecord().Encode(r); }
OrderedJson ToJson(const RunLogInfo& info) { return RunLogInfoRecord().Encode(info); }
OrderedJson ToJson(const DestinationAccess& a) { return DestinationAccessRecord().Encode(a); }
OrderedJson ToJson(const ViewHostInfo& info) { return ViewHostInfoRecord().Encode(info); }
OrderedJson ToJson(const Response& r) { return ResponseRecord().Encode(r); }

// A failure can leave `r` partly filled, passwords included, which is why the server wipes the
// request on that path too.
Result<> FromJson(const JsonValue& j, Request& r) { return RequestRecord().Decode(j, r); }
Result<> FromJson(const JsonValue& j, RunLogInfo& info) {
  return RunLogInfoRecord().Decode(j, info);
}
Result<> FromJson(const JsonValue& j, DestinationAccess& a) {
  return DestinationAccessRecord().Decode(j, a);
}
Result<> FromJson(const JsonValue& j, ViewHostInfo& info) {
  return ViewHostInfoRecord().Decode(j, info);
}
// Uses the same table as "command_result" in ResponseRecord, so a result decoded alone follows the
// same rules as one inside a reply.
Result<> FromJson(const JsonValue& j, commandrun::Result& r) {
  return commandrun::ResultRecord().Decode(j, r);
}
Result<> FromJson(const JsonValue& j, Response& r) { return ResponseRecord().Decode(j, r); }

}  // namespace kv::ipc
