#pragma once

#include <cstdint>

#include "internal/base/bytes.h"

namespace kv {

// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected), with initial value and
// final XOR all ones: Crc32c("123456789") is 0xE3069283. Uses the SSE4.2 crc32
// instruction when the CPU has it, else a table. Thread-safe.
std::uint32_t Crc32c(ByteView data);

// Continues a CRC-32C: Crc32cExtend(Crc32c(a), b) == Crc32c(a || b).
std::uint32_t Crc32cExtend(std::uint32_t crc, ByteView data);

namespace internal {
// The two implementations, exposed so that tests can compare them. Both take and
// return the finished (post-XOR) value, as Crc32cExtend does.
std::uint32_t Crc32cTable(std::uint32_t crc, ByteView data);
// Precondition: Crc32cHardwareAvailable().
std::uint32_t Crc32cHardware(std::uint32_t crc, ByteView data);
bool Crc32cHardwareAvailable();
}  // namespace internal

}  // namespace kv
