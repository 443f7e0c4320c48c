/*
 * Checks JSON printing, parsing and the reading of single fields. The writer tests compare
 * complete output texts, including escapes and the replacement of invalid UTF-8. The reader tests
 * parse a text once and then pull members out by name into variables that already hold a value, so
 * they can tell a kept value from an overwritten one. The last test works on whole documents:
 * rejected syntax, errors that give only an offset, and the nesting limit.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(JsonWriterTest, IndentedAndCompactForms) {
  OrderedJson j;
  j["schema_version"] = 1;
  j["name"] = "<b>&\u2028\u2029";
  j["list"] = OrderedJson::array({"a", 2, true});
  j["empty_list"] = OrderedJson::array();
  j["empty_object"] = OrderedJson::object();
  j["none"] = nullptr;
  // The key "z" is set before "a" and must print first, which shows that insertion order is kept
  // and keys are not sorted.
  j["nested"] = {{"z", "バックアップ"}, {"a", false}};
  EXPECT_EQ(JsonIndent(j),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"name\": \"\\u003cb\\u003e\\u0026\\u2028\\u2029\",\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    2,\n"
            "    true\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"none\": null,\n"
            "  \"nested\": {\n"
            "    \"z\": \"バックアップ\",\n"
            "    \"a\": false\n"
            "  }\n"
            "}\n");
  // The two indented forms may differ only in the final newline.
  EXPECT_EQ(JsonIndentNoNewline(j), JsonIndent(j).substr(0, JsonIndent(j).size() - 1));
  EXPECT_EQ(JsonCompact(j),
            "{\"schema_version\":1,\"name\":\"\\u003cb\\u003e\\u0026\\u2028\\u2029\","
            "\"list\":[\"a\",2,true],\"empty_list\":[],\"empty_object\":{},\"none\":null,"
            "\"nested\":{\"z\":\"バックアップ\",\"a\":false}}");
}

TEST(JsonWriterTest, Escapes) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the compact form of the string
  };
  // Invalid UTF-8 is replaced byte by byte, not once per broken sequence: the surrogate's three
  // bytes give three U+FFFD and the overlong form's two give two. Some literals are split before
  // "b" because that letter would otherwise be read as another digit of the hex escape.
  const std::vector<Case> cases = {
      {"html characters", "a<b>c&d", "\"a\\u003cb\\u003ec\\u0026d\""},
      {"line and paragraph separators", "x\u2028y\u2029z", "\"x\\u2028y\\u2029z\""},
      {"quote, backslash and controls", "\"\\\n\t\x01\x1f", "\"\\\"\\\\\\n\\t\\u0001\\u001f\""},
      {"Japanese and other text unescaped", "日本語\u3000é\u00a0", "\"日本語\u3000é\u00a0\""},
      {"each invalid byte becomes U+FFFD",
       "a\xff\xfe"
       "b",
       "\"a\uFFFD\uFFFD"
       "b\""},
      {"truncated sequence, byte by byte", "x\xe6\x97y", "\"x\uFFFD\uFFFDy\""},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"overlong form", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonCompact(OrderedJson(c.in)), c.want);
    // The same string is used as a key, since keys must be escaped exactly like values.
    OrderedJson keyed;
    keyed[c.in] = 1;
    EXPECT_EQ(JsonCompact(keyed), "{" + c.want + ":1}");
  }
}

TEST(JsonReaderTest, LenientObjects) {
  auto v = ParseJson(R"({"Log_Level":"debug","schema_version":1,"SCHEMA_VERSION":2,)"
                     R"("Schema_Version":3,"unknown":{"deep":[1,2]},"name":null})");
  ASSERT_TRUE(v) << v.error().message();
  std::string level;
  ASSERT_TRUE(ReadField(*v, "log_level", level));
  EXPECT_EQ(level, "debug");
  int version = 0;
  ASSERT_TRUE(ReadField(*v, "schema_version", version));
  EXPECT_EQ(version, 3);  // the last of the case variants wins
  std::string name = "kept";
  ASSERT_TRUE(ReadField(*v, "name", name));
  EXPECT_EQ(name, "kept");  // null leaves the default
  // Starting from true makes an unwanted reset to false visible.
  bool missing = true;
  ASSERT_TRUE(ReadField(*v, "missing", missing));
  EXPECT_TRUE(missing);

  // An exact match does not beat a later case variant.
  auto dup = ParseJson(R"({"a":1,"A":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup->Find("a")->AsInt64(), 2);
  // Here the exact match sits between two variants, and the last one, 3, is still chosen.
  auto dup2 = ParseJson(R"({"A":1,"a":2,"A":3})");
  ASSERT_TRUE(dup2);
  EXPECT_EQ(*dup2->Find("a")->AsInt64(), 3);
}

TEST(JsonReaderTest, FieldErrors) {
  // Several values lie just past a limit: 2147483648 is 2^31, 9223372036854775808 is 2^63 and
  // 18446744073709551616 is 2^64, each one more than the largest int32, int64 and uint64.
  auto v = ParseJson(R"({"big":2147483648,"neg":-1,"huge":9223372036854775808,)"
                     R"("frac":1.5,"whole_float":1.0,"text":"x","flag":true,)"
                     R"("too_big":18446744073709551616,"max":18446744073709551615})");
  ASSERT_TRUE(v) << v.error().message();
  struct Case {
    std::string name;
    Result<> got;
    std::string error;
  };
  // The value 7 occurs nowhere in the input, so the checks after the loop show that a failed read
  // left its target alone.
  std::int32_t i32 = 7;
  std::uint8_t u8 = 7;
  std::int64_t i64 = 7;
  std::uint64_t u64 = 7;
  std::string s;
  bool b = false;
  // The reads run while this list is being built, before the loop starts. A number beyond uint64
  // is reported as not an integer and not as out of range, and 1.0 is refused for its form
  // although its value is whole.
  const std::vector<Case> cases = {
      {"int32 overflow", ReadField(*v, "big", i32), "big: json: number out of range"},
      {"unsigned from negative", ReadField(*v, "neg", u8), "neg: json: number out of range"},
      {"int64 overflow", ReadField(*v, "huge", i64), "huge: json: number out of range"},
      {"uint64 overflow", ReadField(*v, "too_big", u64), "too_big: json: number is not an integer"},
      {"fraction", ReadField(*v, "frac", i64), "frac: json: number is not an integer"},
      {"float form", ReadField(*v, "whole_float", i64),
       "whole_float: json: number is not an integer"},
      {"string from number", ReadField(*v, "big", s), "big: json: expected a string"},
      {"bool from string", ReadField(*v, "text", b), "text: json: expected a boolean"},
      {"number from bool", ReadField(*v, "flag", i32), "flag: json: expected a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  EXPECT_EQ(i32, 7);
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(i64, 7);
  // The largest uint64, 2^64 - 1, must still fit, and it goes into the variable that the
  // overflowing read left unchanged.
  ASSERT_TRUE(ReadField(*v, "max", u64));
  EXPECT_EQ(u64, 18446744073709551615ull);
}

TEST(JsonReaderTest, Documents) {
  // A stray byte inside a string does not fail the parse; it arrives as U+FFFD.
  auto bad_utf8 = ParseJson(
      "{\"k\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(*bad_utf8->Find("k")->AsString(),
            "a\uFFFD"
            "b");
  auto escaped = ParseJson(R"(["\u003c\u00e9\ud83d\ude00"])");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped->items()[0].AsString(), "<é\U0001F600");

  // The case "{} x" shows that nothing but space may follow the first value.
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("{} x"), std::string("[1,]"),
        std::string("{'a':1}"), std::string("nul")}) {
    SCOPED_TRACE(text);
    auto r = ParseJson(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }

  // Errors name a position, never the input: not a password cut off by the end of
  // the body, nor a long token.
  const std::string long_number = "[1." + std::string(1 << 20, '5') + "x]";
  struct Case {
    std::string text;
    std::string want;
  };
  // Offsets count from zero and point at the first byte that does not fit, so the bare word after
  // "password": is reported at 12. When the text is cut off, the offset equals its length, as with
  // 38 and 11.
  for (const Case& c : std::vector<Case>{
           {R"({"machine":"m","password":"secret-pass)", "invalid JSON: syntax error at offset 38"},
           {R"({"password":"secret-pass" x})", "invalid JSON: syntax error at offset 26"},
           {R"({"password":secret})", "invalid JSON: syntax error at offset 12"},
           {R"("secret\u00)", "invalid JSON: syntax error at offset 11"},
           {long_number,
            "invalid JSON: syntax error at offset " + std::to_string(long_number.size() - 2)},
       }) {
    // The trace is shortened because one case is over a megabyte long.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A number with a million decimals is valid JSON. It fails only when asked for as an integer,
  // and that message does not repeat the digits.
  auto number = ParseJson("[1." + std::string(1 << 20, '5') + "]");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->items()[0].AsInt64().error().message(), "json: number is not an integer");
  auto time = ParseJson(R"({"at":"secret-time"})");
  ASSERT_TRUE(time);
  Time at;
  EXPECT_EQ(ReadTimeField(*time, "at", at).error().message(), "at: invalid RFC 3339 time");

  // Exactly 512 levels are accepted. One more fails with a message of its own, not with a syntax
  // error.
  std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(ParseJson(deep_ok));
  std::string too_deep = std::string(513, '[') + std::string(513, ']');
  auto r = ParseJson(too_deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid JSON: nesting too deep");
  std::string very_deep = std::string(100000, '{');
  EXPECT_FALSE(ParseJson(very_deep));
}

}  // namespace
}  // namespace kv
