/*
 * Exercises both token tables with predictable tokens and a fake clock, so that lifetimes can be
 * tested to the second without waiting. One test runs presentations of restore tokens through a
 * table of cases; the other follows confirmations through issue, take and purge.
 */
#include "internal/spyglass/api/restore_tokens.h"

#include <gtest/gtest.h>

namespace kv::spyglass::api {
namespace {

// The count lives in the closure and starts anew for each source: T1, T2 and so on, so tokens
// within one table never repeat.
TokenSource Counter() {
  return [n = 0]() mutable -> Result<std::string> { return "T" + std::to_string(++n); };
}

TEST(RestoreTokens, EachTokenIsSpentByItsFirstPresentation) {
  FakeClock clock;
  RestoreAuthorizations table(Counter(), &clock);
  struct Step {
    const char* name;
    std::string token;  // "" issues a new one for "fp"
    std::string fingerprint;
    std::chrono::seconds wait;
    std::string error;  // empty: accepted
  };
  // Each case issues a fresh token for "fp", waits, presents it, then presents it
  // once more with the right fingerprint, which must always fail.
  const std::vector<Step> cases = {
      {"matching", "", "fp", std::chrono::seconds(0), ""},
      {"changed request", "", "other", std::chrono::seconds(0), kRestoreRequestChanged},
      {"at the limit", "", "fp", std::chrono::seconds(300), ""},
      {"expired", "", "fp", std::chrono::seconds(301), kRestoreTokenInvalid},
      {"unknown", "NOPE", "fp", std::chrono::seconds(0), kRestoreTokenInvalid},
      {"blank", "  ", "fp", std::chrono::seconds(0), kRestoreTokenRequired},
  };
  // The cases share one table and clock; each issues its own token, so waits in earlier cases do
  // not age it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issued = table.issueAuthorization("fp");
    ASSERT_TRUE(issued.has_value());
    // The added spaces show that presentation trims the token, since it is stored without them.
    const std::string token = c.token.empty() ? " " + *issued + " " : c.token;
    clock.Advance(c.wait);
    auto first = table.consumeAuthorization(token, c.fingerprint);
    if (c.error.empty()) {
      EXPECT_TRUE(first.has_value()) << first.error().message();
    } else {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().message(), c.error);
    }
    if (c.token.empty()) {
      // After "changed request" this has the right fingerprint and still fails, which shows that
      // the mismatch already spent the token.
      auto again = table.consumeAuthorization(*issued, "fp");
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), kRestoreTokenInvalid);
    }
  }
}

TEST(AdminConfirmationsTest, TakeRemovesAndExpiredOnesArePurgedAtIssue) {
  FakeClock clock;
  AdminConfirmations table(Counter(), &clock);
  auto a = table.Issue({"gc", "", "", "/repo", "S", {}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->second.Expires, clock.Now() + kTokenLifetime);
  auto b = table.Issue({"machine", "M", "", "/repo", "S", {}});
  ASSERT_TRUE(b.has_value());
  auto taken = table.Take(b->first);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Machine, "M");
  // The second take finds nothing, as the first removed the record.
  EXPECT_FALSE(table.Take(b->first).has_value());
  clock.Advance(std::chrono::seconds(301));
  // Issuing at 301 s purges the first confirmation, which expired at 300 s.
  ASSERT_TRUE(table.Issue({"gc", "", "", "/repo", "S", {}}).has_value());
  // Take has no expiry test of its own, so an empty result here proves the purge.
  EXPECT_FALSE(table.Take(a->first).has_value());
}

}  // namespace
}  // namespace kv::spyglass::api
