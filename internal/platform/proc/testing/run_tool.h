#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kv::platform::testing {

// Runs `argv` (argv[0] a full path or found on PATH; no shell) with `input` as its
// standard input and returns its standard output; fails when it cannot start or
// exits with a code other than 0. Tests use it to build disk-image fixtures.
Result<std::string> RunTool(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace kv::platform::testing
