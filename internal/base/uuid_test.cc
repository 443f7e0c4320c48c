/*
 * Checks UUID parsing, its exact error texts and the making of new ones. Accepted spellings of one
 * UUID must all print as the same canonical text, and refused ones must give the message of the
 * check they fail: length, prefix or digits. New UUIDs are tested with fixed bytes first, where
 * the whole result is known, and then with the default source, where just the set bits are.
 */
#include "internal/base/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace kv {
namespace {

constexpr char kCanonical[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParsesTheAcceptedForms) {
  const std::vector<std::string> forms = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7b8109dad11d180b400c04fd430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // the outer two are not checked
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    auto id = ParseUuid(f);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(FormatUuid(*id), kCanonical);
  }
}

TEST(UuidTest, RefusesOtherTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The length is checked first, so a trailing space or newline is reported as length 37. The
  // "xxxx" row pads a bare 32-digit form to 45 bytes: it passes the length and prefix checks and
  // fails for lack of hyphens. The full-width 8 takes three bytes, making 38, so the text is read
  // as a braced form and its hyphens are out of place.
  const std::vector<Case> cases = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", "invalid UUID length: 37"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", "invalid UUID length: 37"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"urn-uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn-uuid:\""},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b81-09dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430c-", "invalid UUID format"},
      {"{6ba7b810-9dad-11d1-80b4_00c04fd430c8}", "invalid UUID format"},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8xxxx", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c８", "invalid UUID format"},  // 38 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseUuid(c.text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
  }
}

TEST(UuidTest, NewUuidsAreVersion4) {
  // With FF everywhere, the two bytes that differ show which bits are forced to zero; the 00 case
  // below shows which are forced to one.
  FixedRandom ones(Bytes{0xFF});
  auto a = NewRandomUuid(ones);
  ASSERT_TRUE(a);
  EXPECT_EQ(FormatUuid(*a), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  FixedRandom zeros(Bytes{0x00});
  auto b = NewUuidString(zeros);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "00000000-0000-4000-8000-000000000000");

  // Real random bytes vary, so the loop checks the fixed positions over 64 draws.
  for (int i = 0; i < 64; ++i) {
    auto s = NewUuidString();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 36u);
    // Index 14 follows the second hyphen and holds the version digit.
    EXPECT_EQ((*s)[14], '4') << *s;
    // Index 19 starts the fourth group; its top bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find((*s)[19]), std::string::npos) << *s;
    auto back = ParseUuid(*s);
    ASSERT_TRUE(back);
    EXPECT_EQ(FormatUuid(*back), *s);
  }
}

}  // namespace
}  // namespace kv
