#pragma once

#include "internal/base/error.h"

namespace kv {

// End of input where no byte was read at all, as a whole-record read reports it.
inline constexpr Sentinel ErrEOF{"EOF"};
// End of input in the middle of a fixed-size record.
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};

}  // namespace kv
