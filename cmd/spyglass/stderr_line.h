#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace kv::spyglass {

// `text` prefixed with the local date and time of `now` as "YYYY/MM/DD hh:mm:ss ".
std::string StampedLine(std::string_view text, Time now);

// Writes StampedLine of `text` and a line end to the standard error stream.
void WriteStderrLine(std::string_view text);

}  // namespace kv::spyglass
