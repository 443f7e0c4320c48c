#pragma once

#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::platform {

// The whole content of the native file `path`, its errors carrying Windows codes
// ("open PATH: …", "read PATH: …"). Both the file facility and the machine
// description, which is read before any other facility, read files this way.
Result<Bytes> ReadNativeFile(const std::string& path);

}  // namespace kv::platform
