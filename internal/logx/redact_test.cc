/*
 * Pins down Redact in two ways. A table fixes the exact output for one input after another, and
 * then the same inputs and 20000 random ones check that masked text comes back unchanged, whether
 * raw, quoted once or quoted twice. The stability checks alone would also pass for a Redact that
 * masked nothing, so only the table shows that values disappear. A change to the masking rule
 * therefore needs a table row, which the first stability test then picks up as well.
 */
#include "internal/logx/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/quote.h"

namespace kv::logx {
namespace {

// `name` is shown only when a check fails; `in` and `want` are the raw texts before and after one
// masking.
struct RedactCase {
  std::string name;
  std::string in;
  std::string want;
};

const std::vector<RedactCase>& Cases() {
  // White space after "=" belongs to the separator, so in "password= next" the word next is the
  // value and is masked. In token="a\\" rest the last quote follows two backslashes, an even run
  // of depth 0, and closes the value; in "a\"b c" the middle quote follows one, has depth 1 and is
  // passed over. password="abc def has no closing quote, so its value is read as unquoted and ends
  // at the blank.
  static const std::vector<RedactCase> cases = {
      {"value between words", "login password=hunter2 succeeded", "login password=*** succeeded"},
      {"colon, blank, semicolon ends", "token: abc123; next=1", "token: ***; next=1"},
      {"passwd", "passwd=x1", "passwd=***"},
      {"letter case", "SeCrEt=abc", "SeCrEt=***"},
      {"master-key", "Master-Key=0011", "Master-Key=***"},
      {"master key with blank", "master key = 0011", "master key = ***"},
      {"master_key", "MASTER_KEY:0011", "MASTER_KEY:***"},
      {"masterkey", "masterkey=0011", "masterkey=***"},
      {"keyword ends a longer word", "xtoken=abc", "xtoken=***"},
      {"keyword followed by a letter", "passwords=abc secrets=def", "passwords=abc secrets=def"},
      {"two joiners are no keyword", "master--key=abc", "master--key=abc"},
      {"blanks around the separator", "password \t=  abc rest", "password \t=  *** rest"},
      {"line feed in the separator", "password:\n abc", "password:\n ***"},
      {"empty value before a blank", "password= next", "password= ***"},
      {"empty value at the end", "password=", "password="},
      {"empty value before a comma", "password=, user=bob", "password=, user=bob"},
      {"empty quoted value", "password=\"\" token=t", "password=\"\" token=***"},
      {"comma ends", "secret=abc,def", "secret=***,def"},
      {"apostrophe ends", "secret=ab'cd", "secret=***'cd"},
      {"closing brace ends", "{token=abc}", "{token=***}"},
      {"tab ends", "password=abc\tdef", "password=***\tdef"},
      {"carriage return ends", "password=abc\rdef", "password=***\rdef"},
      {"form feed ends", "password=abc\fdef", "password=***\fdef"},
      {"vertical tab does not end", "password=abc\vdef", "password=***"},
      {"several secrets", "password=a token=b secret=c", "password=*** token=*** secret=***"},
      {"quoted value with a blank", "password=\"correct horse\" ok", "password=\"***\" ok"},
      {"quoted value after blanks", "password = \"correct horse\"", "password = \"***\""},
      {"JSON member", "{\"password\": \"s3 cret\", \"user\": \"bob\"}",
       "{\"password\": \"***\", \"user\": \"bob\"}"},
      {"escaped quote inside a quoted value", "{\"token\":\"a\\\"b c\"}", "{\"token\":\"***\"}"},
      {"escaped backslash before the closing quote", "token=\"a\\\\\" rest", "token=\"***\" rest"},
      {"quoted value in a quoted form", "password=\\\"correct horse\\\" ok",
       "password=\\\"***\\\" ok"},
      {"JSON in a quoted form", "{\\\"password\\\": \\\"s3 cret\\\"}",
       "{\\\"password\\\": \\\"***\\\"}"},
      {"tab before a quoted value", "password:\t\"a b\" ok", "password:\t\"***\" ok"},
      {"literal backslash escapes are value", "password=\\tiger token=\\n1",
       "password=*** token=***"},
      {"unclosed quote", "password=\"abc def", "password=\"*** def"},
      {"masked text stays", "password=*** token=\"***\"", "password=*** token=\"***\""},
      {"Japanese around", "パスワード password=秘密の合言葉 を設定しました",
       "パスワード password=*** を設定しました"},
      {"Japanese quoted value", "secret=\"ひみつ の ことば\"です", "secret=\"***\"です"},
      {"ideographic space is part of the value", "token=秘密\u3000続き", "token=***"},
      {"Japanese keyword is no keyword", "パスワード=abc", "パスワード=abc"},
      {"invalid bytes around",
       "\xff password=a\xfe"
       "b c\xff",
       "\xff password=*** c\xff"},
      {"no keyword", "user=bob path=C:\\data", "user=bob path=C:\\data"},
      {"backslashes in an unquoted value", "secret=C:\\keys\\a.bin end", "secret=*** end"},
  };
  return cases;
}

TEST(RedactTest, Table) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

// The logger masks each value, quotes it, and masks the whole line again: the
// second pass must leave what the first produced as it is, in raw and quoted form.
TEST(RedactTest, MaskedTextIsStableThroughQuoting) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string once = Redact(c.in);
    EXPECT_EQ(Redact(once), once);
    EXPECT_EQ(Redact(Quote(once)), Quote(once));
    // An inner quote now follows three backslashes, which QuoteDepth counts as depth 2: 3 goes to
    // 1, then 1 to 0.
    EXPECT_EQ(Redact(Quote(Quote(once))), Quote(Quote(once)));
  }
}

// Random texts built from the pieces that the rule treats specially.
TEST(RedactTest, MaskedTextIsStableThroughQuotingForRandomTexts) {
  // Besides keywords, separators and ending characters, the list holds the mask itself, and "\v"
  // and U+3000, which look like white space but do not end a value.
  static const std::vector<std::string> pieces = {
      "password", "Token",  "master-key", "=", ":",  " ",  "\t",  "\n", "\"",
      "\\",       "'",      ",",          ";", "}",  "{",  "***", "a",  "bc",
      "秘密",     "\u3000", "\xff",       "x", "\r", "\f", "\v"};
  // std::mt19937 gives the same sequence for the same seed on every platform, so a failing text
  // comes up again on the next run.
  std::mt19937 rng(20250102);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 12) + 1;
    for (int j = 0; j < n; ++j) text += pieces[rng() % pieces.size()];
    const std::string once = Redact(text);
    // Stops at the first failing text and prints it through Quote, since the pieces include
    // control characters and an invalid byte.
    ASSERT_EQ(Redact(once), once) << Quote(text);
    ASSERT_EQ(Redact(Quote(once)), Quote(once)) << Quote(text);
    ASSERT_EQ(Redact(Quote(Quote(once))), Quote(Quote(once))) << Quote(text);
  }
}

}  // namespace
}  // namespace kv::logx
