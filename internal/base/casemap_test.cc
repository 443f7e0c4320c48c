#include "internal/base/unicode.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(CaseMapTest, MapsEachCodePoint) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {"C:\\Users", "c:\\users", "C:\\USERS"},
      {"\xC3\x84rger", "\xC3\xA4rger", "\xC3\x84RGER"},  // Ä / ä
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},             // Kelvin sign lowers to k
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},              // ß has no simple upper case
      {"a\xFF"
       "b",
       "a\xFF"
       "b",
       "A\xFF"
       "B"},  // invalid byte kept
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
}

}  // namespace
}  // namespace kv
