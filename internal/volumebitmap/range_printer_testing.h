#pragma once

#include <ostream>

#include "internal/volumebitmap/volumebitmap.h"

namespace kv::volumebitmap {

// Shows a Range in test failures as {Start, Length}.
inline void PrintTo(const Range& r, std::ostream* os) {
  *os << "{" << r.Start << ", " << r.Length << "}";
}

}  // namespace kv::volumebitmap
