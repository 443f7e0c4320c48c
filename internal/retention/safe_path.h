#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kv::retention {

// A path component that is empty, "." or "..", or that is not one plain name (it
// holds "/", "\" or NUL, or begins with a drive prefix such as "C:").
inline constexpr Sentinel ErrUnsafePathComponent{"unsafe repository path component"};
// A joined path that would leave the repository root.
inline constexpr Sentinel ErrUnsafePath{"unsafe repository path"};

// The native path <absolute root>/<components...>. The root is made absolute
// against the working directory (a failure to read it is returned) and cleaned
// lexically. Each component must stand as one name of its own, so that an ID
// taken from a caller can never point outside the folder it names: a component
// refused by that rule fails with ErrUnsafePathComponent, a joined path that does
// not lie below the root with ErrUnsafePath. Touches nothing on disk.
Result<std::string> safeRepositoryChild(const std::string& root,
                                        const std::vector<std::string_view>& components);

}  // namespace kv::retention
