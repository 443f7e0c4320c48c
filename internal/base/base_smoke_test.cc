/*
 * Checks that an error wrapped with context by KV_ASSIGN_OR_RETURN gains the prefix "outer: " and
 * still matches the sentinel it was made from.
 */
#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace kv {
namespace {

inline constexpr Sentinel ErrSample{"sample failure"};

Result<int> Fails() { return Error(ErrSample); }
Result<int> Wrapped() {
  KV_ASSIGN_OR_RETURN(int v, Fails(), "outer");
  return v;
}

TEST(ErrorTest, SentinelMatchesThroughWrapping) {
  auto r = Wrapped();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "outer: sample failure");
  EXPECT_TRUE(Is(r.error(), ErrSample));
}

}  // namespace
}  // namespace kv
