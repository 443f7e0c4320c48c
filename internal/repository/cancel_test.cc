/*
 * Shows that cancellation is recognised by error kind, not by message text, however often the
 * error is wrapped.
 */
#include "internal/repository/cancel.h"

#include <gtest/gtest.h>

namespace kv::repository {
namespace {

TEST(CancelTest, MatchedByKindUnderAnyContext) {
  Error cancelled(contextCancelled);
  EXPECT_EQ(cancelled.message(), "backup cancelled");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The third error reads the same as a cancellation, so comparing texts would give a wrong match
  // here.
  const std::vector<Case> cases = {
      {"bare", cancelled, true},
      {"wrapped twice", cancelled.Wrap("image d0/p1").Wrap("backup"), true},
      {"same text, other kind", Error("backup cancelled"), false},
      {"other error", Error::FromErrno(EIO, "read"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCancelled(c.err), c.want);
  }
}

}  // namespace
}  // namespace kv::repository
