#pragma once

// Byte sources and a store for the partition-image tests.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/eof.h"
#include "internal/base/random.h"
#include "internal/base/reader_at.h"
#include "internal/objectstore/store.h"

namespace kv::repository::testing {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

// The byte at `offset` of an endless incompressible pattern (SplitMix64 of the
// 8-byte word number), so that large sources need no memory.
inline std::uint8_t PatternByte(std::uint64_t offset, std::uint64_t seed = 0) {
  std::uint64_t z = (offset / 8) + seed * 0x9E3779B97F4A7C15ULL + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> (8 * (offset % 8)));
}

inline Bytes PatternBytes(std::uint64_t offset, std::size_t n, std::uint64_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = PatternByte(offset + i, seed);
  return b;
}

// A source of `size` pattern bytes that records every request and can be told to
// fail one of them.
class PatternReaderAt final : public ReaderAt {
 public:
  explicit PatternReaderAt(std::uint64_t size) : size_(size) {}

  // The request at `offset` answers `result` (its count of pattern bytes).
  void FailAt(std::uint64_t offset, ReadAtResult result) { fault_ = {offset, std::move(result)}; }

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    std::lock_guard lock(mu_);
    requests_.emplace_back(static_cast<std::uint64_t>(offset), out.size());
    const auto start = static_cast<std::uint64_t>(offset);
    std::size_t n =
        start >= size_
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - start));
    std::optional<Error> err;
    if (n < out.size()) err = Error(ErrEOF);
    if (fault_ && fault_->first == start) {
      n = fault_->second.count;
      err = fault_->second.error;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = PatternByte(start + i);
    return {n, err};
  }

  // Every request so far, in offset order: the writer reads ahead on several
  // threads, so the order they arrived in is not the order of the blocks.
  std::vector<std::pair<std::uint64_t, std::size_t>> Requests() const {
    std::lock_guard lock(mu_);
    auto sorted = requests_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  const std::uint64_t size_;
  std::optional<std::pair<std::uint64_t, ReadAtResult>> fault_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::size_t>> requests_;  // Guarded by mu_.
};

// A store under `root` with a fixed key, a fake clock and fixed nonces.
struct TestStore {
  FakeClock clock;
  FixedRandom random{7};
  objectstore::Store store;

  explicit TestStore(const std::string& root) {
    store.Root = root;
    store.Key = Bytes(32, 0x5a);
    store.clock = &clock;
    store.random = &random;
  }
};

}  // namespace kv::repository::testing
