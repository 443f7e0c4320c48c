/*
 * Checks when guards run by letting each cleanup leave a trace in a string or a counter that
 * outlives the scope.
 */
#include "internal/base/scope_exit.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/error.h"

namespace kv {
namespace {

Result<int> FailsAfterGuards(std::string& trail) {
  ScopeExit first{[&] { trail += "1"; }};
  ScopeExit second{[&] { trail += "2"; }};
  // The guards run while this return leaves the function, second before first, so the trail reads
  // 21.
  return Error("failed");
}

TEST(ScopeExitTest, RunsOnceOnEveryWayOutInReverseOrder) {
  std::string trail;
  {
    ScopeExit guard{[&] { trail += "x"; }};
    EXPECT_EQ(trail, "");
  }
  EXPECT_EQ(trail, "x");
  trail.clear();
  EXPECT_FALSE(FailsAfterGuards(trail));
  EXPECT_EQ(trail, "21");
}

TEST(ScopeExitTest, DropsWhatTheCleanupReturns) {
  int calls = 0;
  {
    // The explicit return type makes the cleanup yield a Result, which the guard must discard.
    ScopeExit guard{[&]() -> Result<> {
      ++calls;
      return Error("close failed");
    }};
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kv
