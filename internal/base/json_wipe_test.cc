/*
 * Checks that Wipe overwrites a parsed value in place, nested members included, while its
 * structure stays readable.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace kv {
namespace {

TEST(JsonWipeTest, ZeroesStringsKeysAndNumbers) {
  auto v = ParseJson(R"({"password":"hunter2","keys":[200,"abc",{"k":-5}]})");
  ASSERT_TRUE(v);
  v->Wipe();
  const auto& members = v->members();
  ASSERT_EQ(members.size(), 2u);
  // Lengths are kept, so the eight letters of this key become eight zero bytes.
  EXPECT_EQ(members[0].key, std::string(8, '\0'));
  EXPECT_EQ(members[0].value.string_value(), std::string(7, '\0'));
  const auto& items = members[1].value.items();
  EXPECT_EQ(*items[0].AsUint64(), 0u);
  EXPECT_EQ(items[1].string_value(), std::string(3, '\0'));
  EXPECT_EQ(*items[2].members()[0].value.AsInt64(), 0);
}

}  // namespace
}  // namespace kv
