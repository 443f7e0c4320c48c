#include "internal/base/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace kv {
namespace {

constexpr std::uint32_t kPolyReflected = 0x82F63B78;

// Slicing-by-8 tables; table[0] is the classic byte-at-a-time table.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

// Built once, at compile time.
constexpr Tables kTables = MakeTables();

// The hardware path runs three CRCs at once over neighbouring stretches of
// kStride bytes, since the instruction can start one every cycle but takes three
// to finish, and then joins them: the CRC register of a || b is that of a moved
// over len(b) zero bytes, xor that of b from zero. Moving over kStride zero bytes
// is linear, done with four tables of 256 entries.
constexpr std::size_t kStride = 4096;

// GF(2) 32x32 matrices as columns: the image of each bit.
using Matrix = std::array<std::uint32_t, 32>;

constexpr std::uint32_t Apply(const Matrix& m, std::uint32_t v) {
  std::uint32_t sum = 0;
  for (int i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1) sum ^= m[i];
  }
  return sum;
}

using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTables MakeShiftTables() {
  // The register moved over one zero bit, then squared up to kStride zero bytes.
  Matrix m{};
  m[0] = kPolyReflected;
  for (int i = 1; i < 32; ++i) m[i] = std::uint32_t{1} << (i - 1);
  for (std::size_t bits = 1; bits < 8 * kStride; bits *= 2) {
    Matrix sq{};
    for (int i = 0; i < 32; ++i) sq[i] = Apply(m, m[i]);
    m = sq;
  }
  ShiftTables t{};
  for (int k = 0; k < 4; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = Apply(m, b << (8 * k));
  }
  return t;
}

constexpr ShiftTables kShift = MakeShiftTables();

constexpr std::uint32_t ShiftStride(std::uint32_t c) {
  return kShift[0][c & 0xFF] ^ kShift[1][(c >> 8) & 0xFF] ^ kShift[2][(c >> 16) & 0xFF] ^
         kShift[3][c >> 24];
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

const bool kHasHardware = DetectHardware();

}  // namespace

namespace internal {

std::uint32_t Crc32cTable(std::uint32_t crc, ByteView data) {
  std::uint32_t c = ~crc;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint32_t lo = c ^ GetLE32(p);
    std::uint32_t hi = GetLE32(p + 4);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

__attribute__((target("sse4.2"))) std::uint32_t Crc32cHardware(std::uint32_t crc, ByteView data) {
  std::uint64_t c = ~crc;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  auto word_at = [](const std::uint8_t* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);  // x86 is little-endian, as the instruction expects
    return w;
  };
  while (n >= 3 * kStride) {
    std::uint64_t a = c, b = 0, d = 0;
    for (std::size_t i = 0; i < kStride; i += 8) {
      a = _mm_crc32_u64(a, word_at(p + i));
      b = _mm_crc32_u64(b, word_at(p + kStride + i));
      d = _mm_crc32_u64(d, word_at(p + 2 * kStride + i));
    }
    c = ShiftStride(ShiftStride(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^
        static_cast<std::uint32_t>(d);
    p += 3 * kStride;
    n -= 3 * kStride;
  }
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // x86 is little-endian, as the instruction expects
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool Crc32cHardwareAvailable() { return kHasHardware; }

}  // namespace internal

std::uint32_t Crc32cExtend(std::uint32_t crc, ByteView data) {
  return kHasHardware ? internal::Crc32cHardware(crc, data) : internal::Crc32cTable(crc, data);
}

std::uint32_t Crc32c(ByteView data) { return Crc32cExtend(0, data); }

}  // namespace kv
