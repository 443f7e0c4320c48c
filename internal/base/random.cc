/*
 * Supplies random bytes from the kernel through one shared source, and repeatable bytes from a
 * fixed one. The helpers go through Fill, which either fills the whole span or returns an error.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kv {
namespace {

class KernelRandom : public RandomSource {
 public:
  Result<> Fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
      // placed.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "getrandom");
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

RandomSource& SecureRandom() {
  static KernelRandom source;
  return source;
}

Result<Bytes> RandomBytes(std::size_t n, RandomSource& source) {
  Bytes out(n);
  KV_TRY(source.Fill(out));
  return out;
}

std::uint64_t RandomUint64() {
  std::uint8_t b[8];
  // The return type has no room for an error, so a failed fill ends the process.
  if (!SecureRandom().Fill(b)) std::abort();
  return GetLE64(b);
}

Result<> FixedRandom::Fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    if (pattern_.empty()) {
      // The counter is one byte wide and wraps from 255 to 0.
      b = counter_++;
    } else {
      b = pattern_[pos_];
      // The position outlives the call, so the next Fill continues within the pattern.
      pos_ = (pos_ + 1) % pattern_.size();
    }
  }
  return {};
}

}  // namespace kv
