/*
 * Runs partitionReader over a pattern source and checks the count, the error, the bytes and the
 * exact requests that reach the inner reader.
 */
#include "internal/repository/partition_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/eof.h"
#include "internal/repository/image_writer_testing.h"

namespace kv::repository {
namespace {

using testing::PatternByte;
using testing::PatternReaderAt;

inline constexpr Sentinel ErrDevice{"device failure"};

TEST(PartitionReaderTest, BoundsReadsToThePartition) {
  struct Case {
    std::string name;
    std::uint64_t inner_size;  // bytes the inner source holds
    std::uint64_t size;        // the partition size
    std::int64_t offset;
    std::size_t buffer;
    std::optional<std::pair<std::uint64_t, ReadAtResult>> fault;
    std::size_t want_count;
    std::string want_error;  // "" for none
    // An empty list means that the read was answered without touching the inner reader.
    std::vector<std::pair<std::uint64_t, std::size_t>> want_requests;
  };
  // With a size of 50, a read of 20 at offset 40 is cut to 10. If the inner source ends at 45, the
  // same request goes through but yields 5 bytes and EOF. An inner error keeps its count of 7.
  const std::vector<Case> cases = {
      {"inside", 100, 50, 10, 20, std::nullopt, 20, "", {{10, 20}}},
      {"cut at the partition end", 100, 50, 40, 20, std::nullopt, 10, "", {{40, 10}}},
      {"at the end", 100, 50, 50, 20, std::nullopt, 0, "EOF", {}},
      {"beyond the end", 100, 50, 70, 20, std::nullopt, 0, "EOF", {}},
      {"negative offset", 100, 50, -1, 20, std::nullopt, 0, "EOF", {}},
      {"inner source shorter", 45, 50, 40, 20, std::nullopt, 5, "EOF", {{40, 10}}},
      {"inner error kept with its count",
       100,
       50,
       0,
       20,
       std::pair<std::uint64_t, ReadAtResult>{0, {7, Error(ErrDevice)}},
       7,
       "device failure",
       {{0, 20}}},
      {"inner end of input at the full count",
       100,
       50,
       0,
       20,
       std::pair<std::uint64_t, ReadAtResult>{0, {20, Error(ErrEOF)}},
       20,
       "EOF",
       {{0, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternReaderAt inner(c.inner_size);
    if (c.fault) inner.FailAt(c.fault->first, c.fault->second);
    partitionReader reader(&inner, c.size);
    // Filled with a value other than zero, so that bytes left unwritten do not pass for zeros that
    // were read.
    Bytes buf(c.buffer, 0xEE);
    ReadAtResult got = reader.ReadAt(buf, c.offset);
    EXPECT_EQ(got.count, c.want_count);
    EXPECT_EQ(got.error ? got.error->message() : "", c.want_error);
    EXPECT_EQ(inner.Requests(), c.want_requests);
    for (std::size_t i = 0; i < got.count; ++i) {
      // The expected byte depends on the absolute offset, so a read from the wrong place fails
      // even with the right count.
      ASSERT_EQ(buf[i], PatternByte(static_cast<std::uint64_t>(c.offset) + i)) << i;
    }
  }
}

}  // namespace
}  // namespace kv::repository
