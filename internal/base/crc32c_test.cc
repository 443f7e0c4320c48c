/*
 * Checks CRC-32C against published values, then the two implementations against each other, and
 * last that a checksum can be continued at any cut. Hardware calls are made after an availability
 * check, since the instruction may be absent.
 */
#include "internal/base/crc32c.h"

#include <gtest/gtest.h>

#include <random>

namespace kv {
namespace {

TEST(Crc32cTest, KnownValues) {
  struct Case {
    std::string input;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},    // RFC 3720 B.4: 32 bytes of zeros
      {std::string(32, '\xff'), 0x62A8AB43},  // RFC 3720 B.4: 32 bytes of ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Crc32c(AsBytes(c.input)), c.want);
    EXPECT_EQ(internal::Crc32cTable(0, AsBytes(c.input)), c.want);
    if (internal::Crc32cHardwareAvailable()) {
      EXPECT_EQ(internal::Crc32cHardware(0, AsBytes(c.input)), c.want);
    }
  }
}

TEST(Crc32cTest, HardwareAndTableAgreeOnRandomData) {
  if (!internal::Crc32cHardwareAvailable()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(42);
  Bytes data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Every length from 0 to 80 at every alignment 0..7, then a few long ones.
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len = 0; len <= 80; ++len) {
      ByteView v(data.data() + off, len);
      ASSERT_EQ(internal::Crc32cHardware(0, v), internal::Crc32cTable(0, v)) << off << "/" << len;
    }
  }
  // The hardware path takes 3 * 4096 = 12288 bytes per round: 12287 misses the round, 12288 fills
  // one exactly, 12289 leaves one byte, and 24583 makes two rounds and leaves 7.
  for (std::size_t len : {1000u, 4093u, 12287u, 12288u, 12289u, 24583u, 65536u, 69999u}) {
    ByteView v(data.data() + 1, len);
    // A random seed also compares continuing from an earlier CRC, not just starting from 0.
    std::uint32_t seed = static_cast<std::uint32_t>(rng());
    EXPECT_EQ(internal::Crc32cHardware(seed, v), internal::Crc32cTable(seed, v)) << len;
  }
}

TEST(Crc32cTest, ExtendEqualsWhole) {
  std::string s = "The quick brown fox jumps over the lazy dog";
  // Both ends are included, so either part may be empty.
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    std::uint32_t part = Crc32c(AsBytes(std::string_view(s).substr(0, cut)));
    EXPECT_EQ(Crc32cExtend(part, AsBytes(std::string_view(s).substr(cut))), Crc32c(AsBytes(s)));
  }
}

}  // namespace
}  // namespace kv
