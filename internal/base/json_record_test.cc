/*
 * Exercises tables that map struct members to JSON keys in both directions. Many tests share two
 * tables, one for Inner and one for Outer that embeds it, so a single Outer value covers scalar,
 * optional, list, nested and fixed-array members. Encode yields an ordered JSON value for
 * JsonCompact or JsonIndent to print, while Parse decodes text over an existing struct, so what
 * the struct held beforehand decides many expectations. Later tests build small tables of their
 * own to try options that the shared ones do not set.
 */
#include "internal/base/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::json {
namespace {

// The defaulted equality lets tests compare nested values, and whole vectors of them, directly.
struct Inner {
  std::string name;
  std::int32_t count = 0;
  bool operator==(const Inner&) const = default;
};

// It has no equality operator, so tests compare its encoded text or single members. Both doubles
// start at zero but print differently, because their table entries carry different number options.
struct Outer {
  std::string text;
  bool flag = false;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  double rate = 0;
  double whole = 0;
  Time at;
  std::optional<bool> maybe;
  std::vector<std::string> list;
  std::vector<std::string> or_null;
  std::optional<std::vector<std::string>> nullable;
  Inner inner;
  std::optional<Inner> extra;
  std::vector<Inner> items;
  std::array<bool, 3> slots{};
};

// The table is built on the first call and lives until the program ends, so the Outer table can
// refer to it for its single, optional and list members alike.
const Record<Inner>& InnerRecord() {
  static const Record<Inner> record({Member("name", &Inner::name), Member("count", &Inner::count)},
                                    {.not_object = "inner is not an object"});
  return record;
}

const Record<Outer>& OuterRecord() {
  // The order of entries is the order of the encoded keys, so moving one changes the expected
  // texts. The last argument of the slots entry is the value given to slots that a short input
  // array does not reach.
  static const Record<Outer> record({
      Member("text", &Outer::text),
      Member("flag", &Outer::flag, {.write = Write::kOmitEmpty}),
      Member("small", &Outer::small),
      Member("big", &Outer::big, {.write = Write::kOmitEmpty}),
      Member("rate", &Outer::rate),
      Member("whole", &Outer::whole, {.number = Number::kWholeAsInteger}),
      Member("at", &Outer::at),
      Member("maybe", &Outer::maybe, {.write = Write::kOmitAbsent}),
      Member("list", &Outer::list),
      Member("or_null", &Outer::or_null, {.write = Write::kNullWhenEmpty}),
      Member("nullable", &Outer::nullable, {.null = Null::kClear}),
      Member("inner", &Outer::inner, InnerRecord()),
      Member("extra", &Outer::extra, InnerRecord(), {.write = Write::kOmitEmpty}),
      Member("items", &Outer::items, InnerRecord(), {.write = Write::kOmitEmpty}),
      Fixed("slots", &Outer::slots, Scalar<bool>(), false),
  });
  return record;
}

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller therefore carries on with whatever was decoded.
Outer Decoded(std::string_view text) {
  Outer o;
  auto r = OuterRecord().Parse(text, o);
  EXPECT_TRUE(r) << r.error().message();
  return o;
}

TEST(JsonRecordTest, EncodesEachKindInTableOrder) {
  Outer o;
  // In a default Outer, flag, big, maybe, extra and items disappear. An empty list prints as [] or
  // null depending on its write option, and zero prints as 0.0 or, for whole numbers written as
  // integers, as 0.
  EXPECT_EQ(
      JsonCompact(OuterRecord().Encode(o)),
      R"({"text":"","small":0,"rate":0.0,"whole":0,"at":"0001-01-01T00:00:00Z",)"
      R"("list":[],"or_null":null,"nullable":null,"inner":{"name":"","count":0},"slots":[false,false,false]})");
  o.text = "日本語/<a>";
  o.flag = true;
  o.small = 255;
  // This is -(2^53 + 1), which a double cannot hold, so the exact digits in the output show that
  // the integer is not passed through one.
  o.big = -9007199254740993;
  o.rate = 1.5;
  o.whole = 3.0;
  o.at = *ParseRFC3339("2024-05-06T07:08:09.120Z");
  // The option on this member looks at presence and not at the value, so a present false is still
  // written.
  o.maybe = false;
  o.list = {"a"};
  o.or_null = {"b"};
  // A present but empty list prints as [], where the absent one above printed as null.
  o.nullable = std::vector<std::string>{};
  o.extra = Inner{"x", 2};
  o.items = {Inner{"y", 3}};
  o.slots = {true, false, true};
  EXPECT_EQ(JsonIndent(OuterRecord().Encode(o)),
            "{\n"
            "  \"text\": \"日本語/\\u003ca\\u003e\",\n"
            "  \"flag\": true,\n"
            "  \"small\": 255,\n"
            "  \"big\": -9007199254740993,\n"
            "  \"rate\": 1.5,\n"
            "  \"whole\": 3,\n"
            "  \"at\": \"2024-05-06T07:08:09.12Z\",\n"
            "  \"maybe\": false,\n"
            "  \"list\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"or_null\": [\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"nullable\": [],\n"
            "  \"inner\": {\n"
            "    \"name\": \"\",\n"
            "    \"count\": 0\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"name\": \"x\",\n"
            "    \"count\": 2\n"
            "  },\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"y\",\n"
            "      \"count\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"slots\": [\n"
            "    true,\n"
            "    false,\n"
            "    true\n"
            "  ]\n"
            "}\n");
}

TEST(JsonRecordTest, RoundTrip) {
  // The member or_null is the one left at its default: it encodes as null, and reading null keeps
  // the empty list, so it survives the trip.
  Outer o;
  o.text = "テキスト\u3000";
  o.flag = true;
  o.small = 7;
  o.big = 1LL << 53;
  o.rate = 0.25;
  o.whole = 12.5;
  o.at = *ParseRFC3339("2025-01-02T03:04:05.123456789Z");
  o.maybe = true;
  o.list = {"x", ""};
  o.nullable = std::vector<std::string>{"n"};
  o.inner = {"in", -4};
  o.extra = Inner{"ex", 5};
  o.items = {Inner{"a", 1}, Inner{"b", 2}};
  o.slots = {false, true, true};
  Outer back = Decoded(JsonCompact(OuterRecord().Encode(o)));
  // A loss in the first Encode would show on both sides of this comparison alike; the two checks
  // after it compare the time and the items with the originals.
  EXPECT_EQ(JsonCompact(OuterRecord().Encode(back)), JsonCompact(OuterRecord().Encode(o)));
  EXPECT_EQ(back.at, o.at);
  EXPECT_EQ(back.items, o.items);
}

// Parse changes the struct it is given, so the later parts seed a value first and then check how
// much of it survives.
TEST(JsonRecordTest, LenientReading) {
  // Keys without regard to case, the last duplicate wins, unknown keys ignored.
  Outer o = Decoded(R"({"TEXT":"a","text":"b","Small":3,"unknown":[1,{"x":2}]})");
  EXPECT_EQ(o.text, "b");
  EXPECT_EQ(o.small, 3);

  // Absent and null keep the value; Null::kClear takes an optional away.
  Outer kept;
  kept.text = "kept";
  kept.list = {"l"};
  kept.nullable = std::vector<std::string>{"n"};
  kept.maybe = true;
  ASSERT_TRUE(
      OuterRecord().Parse(R"({"text":null,"list":null,"nullable":null,"maybe":null})", kept));
  EXPECT_EQ(kept.text, "kept");
  EXPECT_EQ(kept.list, std::vector<std::string>{"l"});
  // Both nullable and maybe are optionals that were sent null; just the one marked kClear loses
  // its value.
  EXPECT_FALSE(kept.nullable.has_value());
  EXPECT_EQ(kept.maybe, true);

  // A nested record is decoded over the present value; lists are replaced.
  Outer over;
  over.inner = {"name", 9};
  over.list = {"old", "older"};
  ASSERT_TRUE(OuterRecord().Parse(R"({"inner":{"count":1},"list":["new"]})", over));
  // The input names only count, so {"name", 9} becomes {"name", 1}.
  EXPECT_EQ(over.inner, (Inner{"name", 1}));
  EXPECT_EQ(over.list, std::vector<std::string>{"new"});

  // An empty time keeps the value.
  Outer timed;
  timed.at = *ParseRFC3339("2020-01-01T00:00:00Z");
  ASSERT_TRUE(OuterRecord().Parse(R"({"at":""})", timed));
  EXPECT_EQ(FormatRFC3339Nano(timed.at), "2020-01-01T00:00:00Z");

  // A fixed array: slots in order, the unreached set to zero, null keeping a slot.
  Outer fixed;
  fixed.slots = {true, true, true};
  ASSERT_TRUE(OuterRecord().Parse(R"({"slots":[null,false]})", fixed));
  // From {true, true, true}, the null keeps slot 0, the false sets slot 1, and slot 2 is not
  // reached and takes the filler false.
  EXPECT_EQ(fixed.slots, (std::array<bool, 3>{true, false, false}));
  // The fourth element lies past the array and is ignored, so its being a string raises no error.
  ASSERT_TRUE(OuterRecord().Parse(R"({"slots":[true,true,true,"extra"]})", fixed));
  EXPECT_EQ(fixed.slots, (std::array<bool, 3>{true, true, true}));
}

// Messages are compared in full, because the path in front of the cause is part of the contract: a
// nested member adds its own name, a list element adds [1], and a fixed slot adds its number after
// a colon.
TEST(JsonRecordTest, Errors) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // The custom text of the Inner table appears for a list element, while the member inner itself
  // reports the general wording. A null list element is an error here, although null for the whole
  // list is accepted.
  const Case cases[] = {
      {"not an object", "[1]", "not an object"},
      {"mistyped text", R"({"text":1})", "text: json: expected a string"},
      {"mistyped flag", R"({"flag":"yes"})", "flag: json: expected a boolean"},
      {"integer out of range", R"({"small":256})", "small: json: number out of range"},
      {"negative into unsigned", R"({"small":-1})", "small: json: number out of range"},
      {"fraction into integer", R"({"big":1.5})", "big: json: number is not an integer"},
      {"text as number", R"({"rate":"1"})", "rate: json: expected a number"},
      {"bad time", R"({"at":"yesterday"})", "at: invalid RFC 3339 time"},
      {"list not an array", R"({"list":"a"})", "list: not an array"},
      {"list element", R"({"list":["a",2]})", "list[1]: json: expected a string"},
      {"null list element", R"({"list":[null]})", "list[0]: json: expected a string"},
      {"record not an object", R"({"inner":[]})", "inner: not an object"},
      {"nested member", R"({"inner":{"count":"x"}})", "inner: count: json: expected a number"},
      {"list element not an object", R"({"items":[{},3]})", "items[1]: inner is not an object"},
      {"fixed slot", R"({"slots":[true,1]})", "slots: 1: json: expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh struct for each case keeps one failed parse from affecting the next.
    Outer o;
    auto r = OuterRecord().Parse(c.input, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

struct Required {
  std::string id;
  std::vector<std::string> tags;
};

TEST(JsonRecordTest, RulesAndRequiredMembers) {
  // With Index::kNone a bad element is reported under the list's name alone, as "tags:" and not
  // "tags[0]:". The other two texts replace the default wording.
  const Record<Required> strict(
      {Member("id", &Required::id, {.required = true}), Member("tags", &Required::tags)},
      {.not_object = "required: not an object",
       .not_array = "json: value is not an array",
       .index = Index::kNone});
  // For a required member, null counts as missing. The key "ID" still finds it, so that case fails
  // on the type, and the message uses the table's spelling of the name.
  const struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"{}", "id: missing"},
      {R"({"id":null})", "id: missing"},
      {R"({"ID":5})", "id: json: expected a string"},
      {"null", "required: not an object"},
      {R"({"id":"a","tags":{}})", "tags: json: value is not an array"},
      {R"({"id":"a","tags":[1]})", "tags: json: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Required r;
    auto e = strict.Parse(c.input, r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
  }
  Required ok;
  ASSERT_TRUE(strict.Parse(R"({"Id":"x"})", ok));
  EXPECT_EQ(ok.id, "x");

  // Each occurrence read in input order, null list elements left as they start,
  // null as the whole record kept.
  const Record<Required> each(
      {Member("id", &Required::id), Member("tags", &Required::tags)},
      {.lookup = Lookup::kEach, .null_items_keep = true, .null_keeps = true});
  Required r;
  // Both spellings of the id are stored in turn, leaving "y". The null element becomes a new empty
  // string, giving {"a", ""}.
  ASSERT_TRUE(each.Parse(R"({"tags":["a",null],"ID":"x","id":"y"})", r));
  EXPECT_EQ(r.id, "y");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));
  // The first id is mistyped and fails the parse even though a good one follows, because this
  // table reads each occurrence.
  auto e = each.Parse(R"({"id":1,"id":"z"})", r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "id: json: expected a string");
  EXPECT_TRUE(each.Parse("null", r));
}

// A custom member supplies its own writer and reader, each working on the whole struct; the table
// still adds the member name to errors.
TEST(JsonRecordTest, CustomMember) {
  struct Hex {
    std::uint32_t value = 0;
  };
  const Record<Hex> record({Custom<Hex>(
      "value",
      [](const Hex& h) -> std::optional<OrderedJson> {
        // Returning nullopt leaves the key out, so a zero value encodes as {}.
        if (h.value == 0) return std::nullopt;
        return std::to_string(h.value);
      },
      [](const JsonValue& v, Hex& h) -> Result<> {
        // Success without an assignment keeps the present value on null.
        if (v.is_null()) return {};
        KV_ASSIGN_OR_RETURN(std::string s, v.AsString());
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), h.value);
        // Both checks are needed: for "7x" the conversion succeeds and stops after the 7, so only
        // the end pointer reveals the trailing text. The error code covers missing digits and
        // overflow.
        if (ec != std::errc() || end != s.data() + s.size()) return Error("not a number");
        return {};
      })});
  EXPECT_EQ(JsonCompact(record.Encode(Hex{})), "{}");
  EXPECT_EQ(JsonCompact(record.Encode(Hex{42})), R"({"value":"42"})");
  Hex h;
  ASSERT_TRUE(record.Parse(R"({"value":"7"})", h));
  EXPECT_EQ(h.value, 7u);
  auto e = record.Parse(R"({"value":7})", h);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "value: json: expected a string");
}

TEST(JsonRecordTest, PathIndexAndSlotsKeptBeyondTheArray) {
  // Distinct nonzero defaults make a kept slot distinguishable from a cleared one.
  struct Slots {
    std::array<std::int32_t, 3> fixed{7, 8, 9};
    std::vector<std::int32_t> list;
  };
  // Passing nullopt as the filler keeps unreached slots, so [1] over {7, 8, 9} gives {1, 8, 9}.
  // Index::kPath writes the list position as "list: 1:" and not "list[1]:".
  const Record<Slots> record({Fixed("fixed", &Slots::fixed, Scalar<std::int32_t>(), std::nullopt),
                              Member("list", &Slots::list)},
                             {.index = Index::kPath});
  Slots s;
  ASSERT_TRUE(record.Parse(R"({"fixed":[1]})", s));
  EXPECT_EQ(s.fixed, (std::array<std::int32_t, 3>{1, 8, 9}));
  auto e = record.Parse(R"({"list":[1,"2"]})", s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "list: 1: json: expected a number");
}

TEST(JsonRecordTest, TimeRules) {
  // The seeded time makes a kept value visible after parsing.
  struct Stamp {
    Time at = *ParseRFC3339("2020-01-01T00:00:00Z");
  };
  // The expected texts come from the parser itself, so these cases do not depend on its exact
  // wording.
  const auto parser_text = ParseRFC3339("x").error().message();
  const auto empty_text = ParseRFC3339("").error().message();
  const struct {
    const char* name;
    TimeRules rules;
    const char* input;
    std::optional<std::string> error;  // none: kept
  } cases[] = {
      {"empty keeps", {}, "", std::nullopt},
      {"plain error", {}, "x", "at: invalid RFC 3339 time"},
      {"empty parsed", {.empty_is_parsed = true}, "", "at: invalid RFC 3339 time"},
      {"parser text", {.parser_text = true}, "x", "at: " + parser_text},
      {"both", {.empty_is_parsed = true, .parser_text = true}, "", "at: " + empty_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Record<Stamp> record({Member("at", &Stamp::at, {.time = c.rules})});
    Stamp s;
    // The input is pasted between quotes without escaping, so a case must not contain a quote or a
    // backslash.
    auto r = record.Parse(std::string(R"({"at":")") + c.input + "\"}", s);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(FormatRFC3339Nano(s.at), "2020-01-01T00:00:00Z");
    }
  }
}

// The result is one unknown key with its path, or nothing. Nested records are searched, but
// elements of items are not, so the x there passes. An array in place of inner is skipped without
// complaint, and the search goes on to extra.
TEST(JsonRecordTest, UnknownMembers) {
  const struct {
    const char* input;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"TEXT":"","Inner":{"NAME":""},"extra":{},"items":[{"x":1}]})", std::nullopt},
      {R"({"text":"","bogus":1})", "unknown field \"bogus\""},
      {R"({"inner":{"name":"","x":1},"extra":{"y":2}})", "inner: unknown field \"x\""},
      {R"({"inner":[],"extra":{"y":2}})", "extra: unknown field \"y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = ParseJson(c.input);
    ASSERT_TRUE(v);
    EXPECT_EQ(OuterRecord().UnknownMember(*v), c.want);
  }
}

TEST(JsonRecordTest, ReadOrderApartFromWriteOrder) {
  // Listing tags twice, once for each direction, lets it be written before id but read after it.
  const Record<Required> record({WriteOnly(Member("tags", &Required::tags)),
                                 Member("id", &Required::id),
                                 ReadOnly(Member("tags", &Required::tags))});
  Required r{"x", {"t"}};
  EXPECT_EQ(JsonCompact(record.Encode(r)), R"({"tags":["t"],"id":"x"})");
  // Both members are mistyped and tags comes first in the input, yet the error names id: reading
  // follows the table order.
  auto e = record.Parse(R"({"tags":1,"id":2})", r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "id: json: expected a string");
}

}  // namespace
}  // namespace kv::json
