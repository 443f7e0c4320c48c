/*
 * Pins down the edge cases of header lookup, query decoding and URL splitting, each with short
 * literal inputs.
 */
#include "internal/httpx/headers.h"

#include <gtest/gtest.h>

namespace kv::httpx {
namespace {

TEST(HeadersTest, NamesIgnoreCase) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Value("X-a"), "1");
  // Set has to remove both spellings, which leaves one field.
  h.Set("X-A", "3");
  EXPECT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.Value("x-A"), "3");
  h.Remove("X-a");
  EXPECT_FALSE(h.Has("X-A"));
}

TEST(QueryTest, ParseAndEscape) {
  // Six parts give four pairs: "bad=%zz" is dropped for its digits and the blank between "&&" is
  // skipped, so "k" ends up at index 3.
  auto q = ParseQuery("machine=a%2Fb&path=Users%5Calice+x&empty&bad=%zz&&k=");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"machine", "a/b"}));
  EXPECT_EQ(q[1].second, "Users\\alice x");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ(q[3].first, "k");
  EXPECT_EQ(QueryValue("a=1&a=2", "a"), "1");
  EXPECT_EQ(QueryValue("A=1", "a"), "");
  EXPECT_EQ(QueryEscape("a b/ü~"), "a+b%2F%C3%BC~");
  EXPECT_EQ(Unescape("%4", false), std::nullopt);
  EXPECT_EQ(Unescape("a+b", false), "a+b");
}

TEST(URLTest, Parse) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, target;
  };
  for (const auto& tc : std::vector<Case>{
           {"http://127.0.0.1:8/", true, "127.0.0.1:8", "/"},
           {"http://127.0.0.1:8", true, "127.0.0.1:8", "/"},
           {"HTTP://h/a/b?c=d", true, "h", "/a/b?c=d"},
           {"http://h?q", true, "h", "/?q"},
           {"https://h/", false, "", ""},
           {"http:///x", false, "", ""},
           {"http://u@h/", false, "", ""},
           {"http://h/#f", false, "", ""},
       }) {
    SCOPED_TRACE(tc.in);
    auto u = ParseURL(tc.in);
    ASSERT_EQ(u.has_value(), tc.ok);
    if (u) {
      EXPECT_EQ(u->host, tc.host);
      EXPECT_EQ(u->target, tc.target);
    }
  }
}

}  // namespace
}  // namespace kv::httpx
