/*
 * Translates the configuration types to and from JSON by tables that tie each member name to a
 * field. Each type has one record, built on first use, and the ToJson and FromJson overloads at
 * the end only pass the value to it. The record for Settings contains those of the nested types,
 * so a change to one of them also changes the settings document. All records share kRules, and
 * single members override it where null or empty values need other treatment.
 */
#include "internal/config/codec.h"

#include "internal/base/json_record.h"

namespace kv::config {
namespace {

using json::Member;

// Affects writing only: an empty value leaves its member out.
constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
// A list the record does not hold is written as null; reading null takes it away.
constexpr json::Options kList{.null = json::Null::kClear};

// Every member of a name is applied in input order; list elements are not
// indexed in errors and a null element reads as "".
constexpr json::Rules kRules{.not_object = "json: expected an object",
                             .member_not_object = "json: expected an object",
                             .not_array = "json: expected an array",
                             .lookup = json::Lookup::kEach,
                             .index = json::Index::kNone,
                             .null_items_keep = true,
                             .null_keeps = true};

// The record is allocated once and never deleted, so it stays usable while other static objects
// are destroyed at exit. Initialisation of the local static is thread-safe. The other records
// below are built the same way.
const json::Record<Command>& CommandRecord() {
  static const json::Record<Command>& record = *new json::Record<Command>(
      {
          Member("condition", &Command::Condition),
          Member("executable", &Command::Executable),
          Member("arguments", &Command::Arguments),
          Member("timeout_seconds", &Command::TimeoutSeconds),
      },
      kRules);
  return record;
}

// The JSON names are independent of the field names: unc_or_path fills Path. Renaming a field is
// harmless, while changing a string breaks documents already written. There is a
// password_configured flag but no member for a password, so none is written or read here.
const json::Record<Connection>& ConnectionRecord() {
  static const json::Record<Connection>& record = *new json::Record<Connection>(
      {
          Member("backend", &Connection::Backend),
          Member("unc_or_path", &Connection::Path),
          Member("domain", &Connection::Domain),
          Member("username", &Connection::Username),
          Member("smb_auth", &Connection::SMBAuth),
          Member("password_configured", &Connection::PasswordConfigured),
          Member("connection_ok", &Connection::ConnectionOK),
      },
      kRules);
  return record;
}

// For the two lists null means clear, in contrast to the null_keeps rule that applies to
// defaults_enabled.
const json::Record<Exclude>& ExcludeRecord() {
  static const json::Record<Exclude>& record = *new json::Record<Exclude>(
      {
          Member("folders", &Exclude::Folders, kList),
          Member("patterns", &Exclude::Patterns, kList),
          Member("defaults_enabled", &Exclude::DefaultsEnabled),
      },
      kRules);
  return record;
}

const json::Record<Schedule>& ScheduleRecord() {
  // The weekdays are an array of fixed length, and false is the value for positions that the input
  // does not reach. A shorter array therefore turns the remaining days off.
  static const json::Record<Schedule>& record = *new json::Record<Schedule>(
      {
          Member("enabled", &Schedule::Enabled),
          json::Fixed("weekdays", &Schedule::Weekdays, json::Scalar<bool>(), false),
          Member("time", &Schedule::Time),
          Member("activated_at", &Schedule::ActivatedAt, kOmitEmpty),
      },
      kRules);
  return record;
}

const json::Record<Settings>& SettingsRecord() {
  // A command slot the array does not reach is cleared, not reset to the defaults.
  static const Command kCleared{
      .Condition = "", .Executable = "", .Arguments = "", .TimeoutSeconds = 0};
  // If the commands array holds one entry, the second slot becomes kCleared. Its empty condition
  // equals neither "success" nor "failure", so Matching in commandrun never runs it. The list
  // source_excludes needs both special treatments, left out when empty and cleared by null, so it
  // spells out its options instead of using kList or kOmitEmpty.
  static const json::Record<Settings>& record = *new json::Record<Settings>(
      {
          json::Fixed("commands", &Settings::Commands, json::RecordCodec(CommandRecord()),
                      kCleared),
          Member("schema_version", &Settings::SchemaVersion),
          Member("connection", &Settings::Connection, ConnectionRecord()),
          Member("source_path", &Settings::SourcePath, kOmitEmpty),
          Member("source_paths", &Settings::SourcePaths, kList),
          Member("source_excludes", &Settings::SourceExcludes,
                 {.write = json::Write::kOmitEmpty, .null = json::Null::kClear}),
          Member("exclude", &Settings::Exclude, ExcludeRecord()),
          Member("schedule", &Settings::Schedule, ScheduleRecord()),
          Member("log_level", &Settings::LogLevel, kOmitEmpty),
          Member("retention_max_generations", &Settings::RetentionMax, kOmitEmpty),
          Member("backup_non_windows_partitions", &Settings::BackupNonWindowsPartitions,
                 kOmitEmpty),
          Member("verify_after_backup", &Settings::VerifyAfterBackup),
      },
      kRules);
  return record;
}

}  // namespace

// The argument type selects the overload, and with it the record.
OrderedJson ToJson(const Command& c) { return CommandRecord().Encode(c); }
OrderedJson ToJson(const Connection& c) { return ConnectionRecord().Encode(c); }
OrderedJson ToJson(const Exclude& e) { return ExcludeRecord().Encode(e); }
OrderedJson ToJson(const Schedule& s) { return ScheduleRecord().Encode(s); }
OrderedJson ToJson(const Settings& s) { return SettingsRecord().Encode(s); }

// Decoding fills the object that the caller passes in, and the returned Result carries only
// success or the error. It must be checked before the object is used.
Result<> FromJson(const JsonValue& j, Command& c) { return CommandRecord().Decode(j, c); }
Result<> FromJson(const JsonValue& j, Connection& c) { return ConnectionRecord().Decode(j, c); }
Result<> FromJson(const JsonValue& j, Exclude& e) { return ExcludeRecord().Decode(j, e); }
Result<> FromJson(const JsonValue& j, Schedule& s) { return ScheduleRecord().Decode(j, s); }
Result<> FromJson(const JsonValue& j, Settings& s) { return SettingsRecord().Decode(j, s); }

}  // namespace kv::config
