#pragma once

#include "internal/base/error.h"

namespace kv::repository {

// The cancellation error of a backup run, "backup cancelled". Return it (or wrap
// it with context) when a run stops because its stop_token was triggered.
inline constexpr Sentinel contextCancelled{"backup cancelled"};

// True when `err`, or any error that it wraps, is the cancellation error. Matched
// by kind, so any amount of added context keeps it recognisable.
inline bool IsCancelled(const Error& err) { return err.Is(contextCancelled); }

}  // namespace kv::repository
