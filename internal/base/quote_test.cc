/*
 * Runs one table of inputs through Quote and compares the exact output. The rows cover named
 * escapes, control bytes, malformed UTF-8, and printable and unprintable characters on both sides
 * of U+10000, where the escape changes from four to eight digits.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Raw strings show the expected escapes as they appear in the output. The invalid bytes input is
  // split before b because a hex escape would otherwise take b as another digit.
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "scheduler started", R"("scheduler started")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'),
       R"("\x01\x1f\x7f\x00")"},
      {"invalid bytes",
       "a\xff\xfe"
       "b",
       R"("a\xff\xfeb")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"surrogate in UTF-8", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"Japanese", "バックアップを開始しました。", "\"バックアップを開始しました。\""},
      {"ideographic space", "前\u3000後", "\"前\\u3000後\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"next line control", "a\u0085b", R"("a\u0085b")"},
      {"format characters", "\u200b\u00ad\ufeff", R"("\u200b\u00ad\ufeff")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"supplementary printable", "\U0001F600𠮷", "\"\U0001F600𠮷\""},
      {"supplementary not printable", "\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"symbols and marks", "é€©°", "\"é€©°\""},
      {"replacement character itself", "\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one check.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace kv
