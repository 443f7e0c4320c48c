#pragma once

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/settings.h"

// The JSON form of the settings records, shared by settings.json and the pipe.
//
// Encoding keeps the keys in the record's order. Omitted when empty, 0 or false:
// "source_path", "source_excludes", "log_level", "retention_max_generations",
// "backup_non_windows_partitions" and the schedule's "activated_at". A list the
// record does not hold is written as null, an empty one as []. Write the result
// with JsonIndent or JsonCompact, which apply the escapes of the system's JSON.
//
// Decoding is lenient and works over the value it is given: member names match
// without regard to case; unknown members are ignored; absent members keep the
// current value; members are applied in input order, so of duplicates the last
// wins for values and lists, and a repeated record is decoded over the previous
// one. A null keeps texts, numbers, booleans, records and the fixed arrays
// ("commands", "weekdays") and takes a list away. A list element that is null
// reads as "". The fixed arrays take elements in order, each decoded over the
// slot's current value, ignore extra elements and clear the slots the array does
// not reach to zero values (empty condition, executable and arguments, time-out
// 0; weekday false). A value of the wrong kind, or a number that does not fit
// (or is not an integer), fails with "KEY: cause" for the path of keys leading to
// it; decoding, which visits the record's members in the record's order, stops
// there and the value keeps what was decoded so far.
namespace kv::config {

OrderedJson ToJson(const Command& command);
OrderedJson ToJson(const Connection& connection);
OrderedJson ToJson(const Exclude& exclude);
OrderedJson ToJson(const Schedule& schedule);
OrderedJson ToJson(const Settings& settings);

Result<> FromJson(const JsonValue& json, Command& command);
Result<> FromJson(const JsonValue& json, Connection& connection);
Result<> FromJson(const JsonValue& json, Exclude& exclude);
Result<> FromJson(const JsonValue& json, Schedule& schedule);
Result<> FromJson(const JsonValue& json, Settings& settings);

}  // namespace kv::config
