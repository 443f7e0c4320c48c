#pragma once

#include <cstdint>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv {

// A source of random bytes. The process-wide default reads the kernel's
// cryptographically secure generator; tests inject deterministic sources.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or fails.
  virtual Result<> Fill(std::span<std::uint8_t> out) = 0;
};

// The secure process-wide source (getrandom(2)). Thread-safe.
RandomSource& SecureRandom();

// Returns `n` random bytes from `source`.
Result<Bytes> RandomBytes(std::size_t n, RandomSource& source = SecureRandom());

// A uniformly random 64-bit number from the secure source; aborts only if the
// kernel's generator is unavailable, which this system cannot run without.
std::uint64_t RandomUint64();

// A deterministic source for tests: repeats `pattern` forever, or counts bytes
// upwards from `start` when no pattern is given.
class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(Bytes pattern) : pattern_(std::move(pattern)) {}
  explicit FixedRandom(std::uint8_t start = 0) : counter_(start) {}
  Result<> Fill(std::span<std::uint8_t> out) override;

 private:
  Bytes pattern_;
  std::size_t pos_ = 0;
  std::uint8_t counter_ = 0;
};

}  // namespace kv
