/*
 * Checks the JSON form of the settings records in both directions: what lenient decoding does to a
 * record that already holds values, which error text a bad value gives, and the exact bytes that
 * encoding produces. Decoding goes through one helper that starts from the defaults, so an
 * expected record is stated as the defaults plus a few changes. The encoding test also feeds its
 * output back through the same helper, which ties the two directions together.
 */
#include "internal/config/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kv::config {
namespace {

using Paths = std::vector<std::string>;

// Stops at the first failure, so the caller gets the parser's or the decoder's error and not the
// partly decoded record.
Result<Settings> Decode(std::string_view text) {
  KV_ASSIGN_OR_RETURN(JsonValue j, ParseJson(text));
  Settings s = Defaults();
  KV_TRY(FromJson(j, s));
  return s;
}

TEST(CodecTest, DecodesLenientlyOverTheCurrentValue) {
  struct Case {
    std::string name, json;
    std::function<void(Settings&)> want;  // applied to the defaults
  };
  // The weekdays case runs through two records: the first list turns the default all-false days
  // into true, false, true and four false; the second keeps day 0, sets day 1, keeps day 2, sets
  // day 3 and loses its eighth element, which leaves four true and three false.
  const std::vector<Case> cases = {
      {"repeated records are decoded over each other",
       R"({"connection":{"backend":"smb"},"Connection":{"username":"x"}})",
       [](Settings& s) { s.Connection.Backend = "smb", s.Connection.Username = "x"; }},
      {"repeated lists: the last wins", R"({"source_paths":["C:\\"],"SOURCE_PATHS":["D:\\"]})",
       [](Settings& s) { s.SourcePaths = Paths{"D:\\"}; }},
      {"null takes a list away", R"({"exclude":{"folders":null}})",
       [](Settings& s) { s.Exclude.Folders.reset(); }},
      {"an empty list stays a list", R"({"exclude":{"patterns":[]}})",
       [](Settings& s) { s.Exclude.Patterns = Paths{}; }},
      {"a null list element reads as empty", R"({"source_excludes":["C:\\a",null]})",
       [](Settings& s) {
         s.SourceExcludes = Paths{"C:\\a", ""};
       }},
      {"null keeps texts, numbers, booleans and records",
       R"({"log_level":null,"schema_version":null,"connection":null,"verify_after_backup":null,)"
       R"("exclude":{"defaults_enabled":null},"schedule":null,"commands":null})",
       [](Settings&) {}},
      {"extra command elements are ignored; a null element keeps the slot",
       R"({"commands":[null,{"condition":"success"},{"condition":"failure"}]})",
       [](Settings& s) { s.Commands[1].Condition = "success"; }},
      {"unreached command slots are cleared", R"({"commands":[]})",
       [](Settings& s) {
         // A cleared slot is not a default slot: the defaults hold the condition "never" and a
         // time-out of 60, as the encoding test below shows.
         s.Commands[0] = s.Commands[1] = Command{"", "", "", 0};
       }},
      {"weekdays: null element keeps, extra ignored, unreached cleared",
       R"({"schedule":{"weekdays":[true,null,true]},"schedule":{"weekdays":[null,true,null,true,false,false,false,true]}})",
       [](Settings& s) { s.Schedule.Weekdays = {true, true, true, true, false, false, false}; }},
      {"unknown members are ignored", R"({"x":1,"connection":{"y":[{}]},"schedule":{"z":null}})",
       [](Settings&) {}},
      {"large integers fit", R"({"retention_max_generations":9223372036854775807})",
       [](Settings& s) { s.RetentionMax = 9223372036854775807; }},
      {"a null document keeps everything", "null", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.json);
    ASSERT_TRUE(got) << got.error().message();
    Settings want = Defaults();
    c.want(want);
    // The JSON comparison prints readable text on a mismatch; the record comparison also catches
    // what encoding drops, such as an empty source_excludes list against none.
    EXPECT_EQ(JsonCompact(ToJson(*got)), JsonCompact(ToJson(want)));
    EXPECT_EQ(*got, want);
  }
}

TEST(CodecTest, DecodingErrors) {
  struct Case {
    std::string json, error;
  };
  // Each key on the way puts "KEY: " in front of the cause, and a fixed array adds the slot's
  // index, as in "commands: 0: ". Elements of source_paths report without an index. The
  // out-of-range number is 2^64 - 1, an integer too large for a signed 64-bit field.
  const std::vector<Case> cases = {
      {"[]", "json: expected an object"},
      {R"({"schema_version":"1"})", "schema_version: json: expected a number"},
      {R"({"schema_version":1.5})", "schema_version: json: number is not an integer"},
      {R"({"schema_version":18446744073709551615})", "schema_version: json: number out of range"},
      {R"({"commands":{}})", "commands: json: expected an array"},
      {R"({"commands":[{"timeout_seconds":"60"}]})",
       "commands: 0: timeout_seconds: json: expected a number"},
      {R"({"commands":[1]})", "commands: 0: json: expected an object"},
      {R"({"source_paths":"C:\\"})", "source_paths: json: expected an array"},
      {R"({"source_paths":[1]})", "source_paths: json: expected a string"},
      {R"({"connection":[]})", "connection: json: expected an object"},
      {R"({"connection":{"connection_ok":"yes"}})",
       "connection: connection_ok: json: expected a boolean"},
      {R"({"schedule":{"weekdays":[1]}})", "schedule: weekdays: 0: json: expected a boolean"},
      {R"({"schedule":{"time":900}})", "schedule: time: json: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = Decode(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(CodecTest, EncodesOmissionsAndNulls) {
  Settings s = Defaults();
  s.SourcePaths = Paths{};
  // An empty source_excludes leaves no key at all, while the empty source_paths above is written
  // as [].
  s.SourceExcludes = Paths{};
  s.LogLevel = "";
  s.Exclude.Folders.reset();
  s.Schedule.ActivatedAt = "2026-12-01T00:00:00Z";
  s.Connection.Path = "<&>";
  const std::string got = JsonCompact(ToJson(s));
  EXPECT_EQ(
      got,
      R"({"commands":[{"condition":"never","executable":"","arguments":"","timeout_seconds":60},)"
      R"({"condition":"never","executable":"","arguments":"","timeout_seconds":60}],)"
      R"("schema_version":1,"connection":{"backend":"local","unc_or_path":"\u003c\u0026\u003e",)"
      R"("domain":"","username":"","smb_auth":"dedicated","password_configured":false,)"
      R"("connection_ok":false},"source_paths":[],"exclude":{"folders":null,)"
      R"("patterns":["*.tmp","*.bak","Thumbs.db"],"defaults_enabled":true},)"
      R"("schedule":{"enabled":false,"weekdays":[false,false,false,false,false,false,false],)"
      R"("time":"09:00","activated_at":"2026-12-01T00:00:00Z"},"verify_after_backup":false})");
  // What is written decodes back to the same record.
  auto back = Decode(got);
  ASSERT_TRUE(back) << back.error().message();
  Settings want = s;
  want.SourceExcludes.reset();  // omitted when empty, so it comes back as the default
  // The empty log level was omitted too, so decoding leaves the default in place.
  want.LogLevel = "info";
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace kv::config
