#include "internal/repocrypto/keys.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace kv::repocrypto {
namespace {

Key32 Counting() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The labels are part of the repository format: a change here makes every existing
// object unreadable.
TEST(KeysTest, DerivedKeysAreFixed) {
  Key32 object = ObjectKey(Counting());
  Key32 metadata = MetadataKey(Counting());
  EXPECT_EQ(HexEncode(object), "0e7b80b93671f9193755d98d17d5dab4f99c3d2940907fbd190e8e30c748bfe8");
  EXPECT_EQ(HexEncode(metadata),
            "eeb34eef7cbed0783f5680afb8e3337934eafd295b592353bdc7222f09dd1ddf");
}

TEST(KeysTest, WipeZeroesBothKeys) {
  Keys keys{Counting(), Counting()};
  keys.Wipe();
  EXPECT_EQ(keys.Repository, Key32{});
  EXPECT_EQ(keys.Machine, Key32{});
}

}  // namespace
}  // namespace kv::repocrypto
