/*
 * Compares whole results of HTML for pages with repeated marks, none, or one that begins inside a
 * broken mark.
 */
#include <gtest/gtest.h>

#include "internal/version/version.h"

namespace kv::version {
namespace {

TEST(HtmlTest, ReplacesEveryMarkWithTheEscapedVersion) {
  struct Case {
    std::string page;
    std::string want;
  };
  // The explicit lengths 19 and 10 keep the NUL in the last case; without them each string would
  // end after "a".
  const std::vector<Case> cases = {
      {"<p>{{BUILD_VERSION}}</p><i>{{BUILD_VERSION}}</i>", "<p>2610.019</p><i>2610.019</i>"},
      {"no mark & <b>", "no mark & <b>"},
      {"", ""},
      {"{{BUILD_VERSION}}", "2610.019"},
      {"{{BUILD_VERSION}{{BUILD_VERSION}}}", "{{BUILD_VERSION}2610.019}"},
      {std::string("a\0{{BUILD_VERSION}}", 19), std::string("a\0"
                                                            "2610.019",
                                                            10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(HTML(c.page), c.want);
  }
}

}  // namespace
}  // namespace kv::version
