/*
 * Expands byte ranges to the blocks they touch. A set of block starts drops repeats, and the final
 * sort is needed because the input may come in any order.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/volumebitmap/volumebitmap.h"

namespace kv::volumebitmap {

std::vector<Range> AlignRanges(const std::vector<Range>& ranges, std::uint64_t size,
                               std::uint64_t block_size) {
  if (block_size == 0 || ranges.empty()) return ranges;
  std::vector<Range> blocks;
  std::unordered_set<std::uint64_t> emitted;
  for (const Range& r : ranges) {
    if (r.Length == 0 || r.Start >= size) continue;
    // Compares by subtraction because Start + Length could overflow; Start is below size here.
    const std::uint64_t end = r.Length > size - r.Start ? size : r.Start + r.Length;
    // Rounds the start down: 5,000 with 4,096-byte blocks begins at 4,096.
    for (std::uint64_t b = r.Start - r.Start % block_size; b < end;) {
      const std::uint64_t length = std::min(block_size, size - b);
      if (emitted.insert(b).second) blocks.push_back({b, length});
      if (length < block_size) break;  // the block was cut at the size
      b += block_size;
    }
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const Range& a, const Range& b) { return a.Start < b.Start; });
  return blocks;
}

}  // namespace kv::volumebitmap
