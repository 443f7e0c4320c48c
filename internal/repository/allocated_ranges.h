#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/volumebitmap/volumebitmap.h"

namespace kv::repository {

using volumebitmap::Range;

// The byte ranges of a partition that imaging keeps, from the used ranges of the
// volume it holds. None (the partition is then read whole, without zeroing) when
// the volume size is 0, the partition is smaller than the volume, `used` is empty,
// or the ranges are not valid: a range of length 0, one that starts before the
// end of the previous one (unsorted or overlapping; touching is valid), or one
// that starts or ends beyond the volume. Otherwise a copy of `used`, followed by
// {volume_size, partition_size - volume_size} when the partition is larger than
// the volume, so that bytes beyond the volume's end are always kept.
std::optional<std::vector<Range>> partitionAllocatedRanges(const std::vector<Range>& used,
                                                           std::uint64_t volume_size,
                                                           std::uint64_t partition_size);

// Zeroes, in place, the bytes of `block` (which starts at partition offset
// `block_offset`) that no range of `allocated` covers. `allocated` must be sorted
// and not overlapping, as partitionAllocatedRanges returns it.
void zeroUnallocated(std::span<std::uint8_t> block, std::uint64_t block_offset,
                     const std::vector<Range>& allocated);

}  // namespace kv::repository
