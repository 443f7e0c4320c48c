/*
 * Checks the text helpers on ordinary and Japanese text and on broken input: stray, truncated and
 * overlong UTF-8 and lone surrogates. Tables feed the decoding and trimming tests, and valid
 * decoding rows are also encoded back, so DecodeRune and AppendUtf8 are held to the same byte
 * forms.
 */
#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;  // 0 with size 0: invalid
    std::size_t size;
  };
  // Covers the edges of the valid range, such as U+10FFFF and the first value above it. The split
  // literal keeps "a" from being read as part of the hex escape before it.
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"é", U'é', 2},
      {"日", U'日', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe6\x97", 0, 0},          // truncated
      {"\xe6\x97"
       "a",
       0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto d = DecodeRune(c.in);
    if (c.size == 0) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rune, c.rune);
    EXPECT_EQ(d->size, c.size);
    std::string back;
    AppendUtf8(back, c.rune);
    EXPECT_EQ(back, c.in);
  }
}

TEST(UnicodeTest, Validity) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("バックアップ"));
  EXPECT_FALSE(IsValidUtf8("ok\xff"));
  // E6 97 promises three bytes but "b" follows, so both bytes are replaced one by one and "b"
  // survives.
  EXPECT_EQ(ToValidUtf8("a\xe6\x97"
                        "b\xff"),
            "a\uFFFD\uFFFD"
            "b\uFFFD");
  EXPECT_EQ(ToValidUtf8("日本"), "日本");
}

TEST(UnicodeTest, SpaceAndPrint) {
  EXPECT_TRUE(IsSpace(U' '));
  EXPECT_TRUE(IsSpace(U'\u3000'));
  EXPECT_TRUE(IsSpace(U'\u00a0'));
  EXPECT_TRUE(IsSpace(U'\u0085'));
  // The zero width space is a format character without the White_Space property, despite its name.
  EXPECT_FALSE(IsSpace(U'\u200b'));
  EXPECT_FALSE(IsSpace(U'a'));
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'あ'));
  // U+3000 is white space, yet U+0020 is the one separator that counts as printable.
  EXPECT_FALSE(IsPrint(U'\u3000'));
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(U'\u00ad'));

  struct Case {
    std::string in;
    std::string want;
  };
  // An invalid byte ends the trimming at its side: in "x\xff " the space goes and FF stays.
  const std::vector<Case> trims = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\u3000全角\u3000", "全角"},
      {"\t\n\r\v\f x \u00a0\u2029", "x"},
      {"\u3000\u3000", ""},
      {"x\xff ", "x\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a truncated U+3000 is no space
      {"日本\U0001F600 ", "日本\U0001F600"},
  };
  for (const auto& c : trims) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(UnicodeTest, CaseFolding) {
  EXPECT_TRUE(EqualFold("Log_Level", "log_LEVEL"));
  EXPECT_TRUE(EqualFold("ÉTÉ", "été"));
  // The two sides differ in length, three bytes against one, so this fails if sizes are compared
  // before folding.
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("バックアップ", "バックアップ"));
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_FALSE(EqualFold("ab", "a"));
  EXPECT_EQ(FoldCase("AbC\xff"), "abc\xff");
  // Ä has a lower-case form, but it is not ASCII and stays as it is.
  EXPECT_EQ(AsciiLower("WARN Ä"), "warn Ä");
}

TEST(UnicodeTest, Utf16) {
  auto u = ToUtf16("a日\U0001F600");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::u16string{u'a', u'日', 0xD83D, 0xDE00}));
  EXPECT_FALSE(ToUtf16("a\xff"));
  EXPECT_EQ(FromUtf16(*u), "a日\U0001F600");
  // A high surrogate at the end has no partner to join; the next case starts with a low one, which
  // is just as alone.
  EXPECT_EQ(FromUtf16(std::u16string{u'x', 0xD83D}), "x\uFFFD");
  EXPECT_EQ(FromUtf16(std::u16string{0xDE00, u'y'}), "\uFFFDy");
  EXPECT_EQ(FromUtf16(std::u16string{0xD83D, 0xD83D, 0xDE00}), "\uFFFD\U0001F600");
  EXPECT_EQ(FromUtf16(u""), "");
}

}  // namespace
}  // namespace kv
