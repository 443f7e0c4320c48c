/*
 * Checks a volume's used ranges and extends them to the whole partition, then uses such a list to
 * blank the unused bytes of a block.
 */
#include "internal/repository/allocated_ranges.h"

#include <algorithm>
#include <cstring>

namespace kv::repository {

std::optional<std::vector<Range>> partitionAllocatedRanges(const std::vector<Range>& used,
                                                           std::uint64_t volume_size,
                                                           std::uint64_t partition_size) {
  if (volume_size == 0 || partition_size < volume_size) return std::nullopt;
  std::uint64_t end = 0;
  for (const Range& r : used) {
    // The start is checked before the subtraction, which therefore cannot go below 0, and no sum
    // can wrap.
    if (r.Length == 0 || r.Start < end || r.Start > volume_size ||
        r.Length > volume_size - r.Start) {
      return std::nullopt;
    }
    end = r.Start + r.Length;
  }
  if (used.empty()) return std::nullopt;
  std::vector<Range> out = used;
  if (partition_size > volume_size) out.push_back({volume_size, partition_size - volume_size});
  return out;
}

void zeroUnallocated(std::span<std::uint8_t> block, std::uint64_t block_offset,
                     const std::vector<Range>& allocated) {
  const std::uint64_t s = block_offset;
  const std::uint64_t e = s + block.size();
  auto it = std::partition_point(allocated.begin(), allocated.end(),
                                 [s](const Range& r) { return r.Start + r.Length <= s; });
  // c is the first byte not yet settled. For block 100..109 with {98, 4} and {108, 10}, c moves to
  // 102, bytes 102..107 are zeroed, and c = 118 ends the loop.
  std::uint64_t c = s;
  for (; it != allocated.end() && it->Start < e && c < e; ++it) {
    if (c < it->Start) std::memset(block.data() + (c - s), 0, it->Start - c);
    c = std::max(c, it->Start + it->Length);
  }
  if (c < e) std::memset(block.data() + (c - s), 0, e - c);
}

}  // namespace kv::repository
