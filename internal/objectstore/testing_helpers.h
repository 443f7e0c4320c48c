#pragma once

// Helpers shared by this package's tests.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/testing/temp_dir.h"

namespace kv::objectstore::testing {

// A fake clock that runs `hook` before each sleep and counts the sleeps.
class HookClock : public FakeClock {
 public:
  std::function<void()> hook;
  int sleeps = 0;
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    ++sleeps;
    if (hook) hook();
    return FakeClock::Sleep(d, stop);
  }
};

// Deterministic incompressible bytes.
inline Bytes RandomContent(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k)
      b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return b;
}

// Deterministic text-like bytes that Zstandard compresses well.
inline Bytes CompressibleContent(std::size_t n, std::uint64_t seed) {
  static const char* const kWords[] = {"kelvora ",   "backup ", "block ",  "image ",
                                       "partition ", "volume ", "object ", "store "};
  std::mt19937_64 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = kWords[rng() % 8];
    for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<std::uint8_t>(*p));
  }
  return b;
}

}  // namespace kv::objectstore::testing
