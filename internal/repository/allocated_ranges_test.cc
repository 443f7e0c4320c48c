/*
 * Tables of cases for the two range functions: which used ranges are accepted and how they are
 * extended, and which bytes of a block survive zeroing.
 */
#include "internal/repository/allocated_ranges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/volumebitmap/range_printer_testing.h"

namespace kv::repository {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(PartitionAllocatedRangesTest, ValidatesAndExtendsBeyondTheVolume) {
  struct Case {
    std::string name;
    std::vector<Range> used;
    std::uint64_t volume, partition;
    std::optional<std::vector<Range>> want;
  };
  // Two cases use a partition of 200 bytes to show that ranges are held to the 100-byte volume,
  // not to the partition: {101, 1} starts past it and {95, 10} ends at 105. In the last case 10
  // plus the length would wrap around to 9 and look valid if the end were computed by adding.
  const std::vector<Case> cases = {
      {"copied as they are",
       {{0, 4096}, {20 * MiB, 8192}},
       64 * MiB,
       64 * MiB,
       std::vector<Range>{{0, 4096}, {20 * MiB, 8192}}},
      {"touching ranges are valid",
       {{0, 10}, {10, 5}},
       100,
       100,
       std::vector<Range>{{0, 10}, {10, 5}}},
      {"a range ending at the volume end", {{90, 10}}, 100, 100, std::vector<Range>{{90, 10}}},
      {"partition larger than its volume",
       {{0, 10}},
       100,
       100 + MiB,
       std::vector<Range>{{0, 10}, {100, MiB}}},
      {"partition smaller than its volume", {{0, 10}}, 100, 99, std::nullopt},
      {"volume size 0", {{0, 10}}, 0, 100, std::nullopt},
      {"no ranges", {}, 100, 100, std::nullopt},
      {"zero length", {{0, 10}, {20, 0}}, 100, 100, std::nullopt},
      {"overlapping", {{0, 10}, {5, 10}}, 100, 100, std::nullopt},
      {"out of order", {{50, 10}, {0, 10}}, 100, 100, std::nullopt},
      {"starting beyond the volume", {{101, 1}}, 100, 200, std::nullopt},
      {"ending beyond the volume", {{95, 10}}, 100, 200, std::nullopt},
      {"length that wraps around", {{10, ~std::uint64_t{0}}}, 100, 200, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partitionAllocatedRanges(c.used, c.volume, c.partition), c.want);
  }
}

TEST(ZeroUnallocatedTest, KeepsOnlyAllocatedBytes) {
  struct Case {
    std::string name;
    std::uint64_t block_offset;
    std::vector<Range> allocated;
    std::string want;  // the 10-byte block "abcdefghij" after zeroing; '.' is 0
  };
  // The block covers offsets 100 to 109, so {101, 2} keeps b and c, and {105, 1} keeps f. {109,
  // 100} keeps only j, the last byte of the block.
  const std::vector<Case> cases = {
      {"inside one range", 100, {{0, 1000}}, "abcdefghij"},
      {"no range reaches it", 100, {{0, 50}, {200, 5}}, ".........."},
      {"range before and after", 100, {{98, 4}, {108, 10}}, "ab......ij"},
      {"ranges inside", 100, {{101, 2}, {105, 1}}, ".bc..f...."},
      {"touching ranges", 100, {{103, 2}, {105, 2}}, "...defg..."},
      {"range past the block end", 100, {{109, 100}}, ".........j"},
      {"no ranges", 100, {}, ".........."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = "abcdefghij";
    zeroUnallocated(std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()),
                    c.block_offset, c.allocated);
    // Zero bytes become dots so that a failed comparison is readable; the input block has no dot
    // of its own.
    for (char& ch : block) {
      if (ch == 0) ch = '.';
    }
    EXPECT_EQ(block, c.want);
  }
}

}  // namespace
}  // namespace kv::repository
