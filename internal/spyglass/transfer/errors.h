#pragma once

#include "internal/base/error.h"

namespace kv::spyglass::transfer {

// Plan checks.
inline constexpr Sentinel ErrInvalidPlan{"invalid restore plan"};
inline constexpr Sentinel ErrUnsafePath{"unsafe restore path"};
inline constexpr Sentinel ErrDuplicateDestination{"duplicate restore destination"};
inline constexpr Sentinel ErrInvalidDestination{"invalid restore destination"};

// Writing the stream.
inline constexpr Sentinel ErrPlanTooLarge{"restore plan too large"};
inline constexpr Sentinel ErrStagedSizeMismatch{"staged restore file size mismatch"};

// Receiving the stream.
inline constexpr Sentinel ErrInvalidConflict{"invalid conflict policy"};
inline constexpr Sentinel ErrInvalidStream{"invalid restore stream"};
inline constexpr Sentinel ErrDestinationNotAbsolute{"destination must be absolute"};
inline constexpr Sentinel ErrInvalidFileRecord{"invalid restored file record"};
inline constexpr Sentinel ErrStreamIncomplete{"restore stream incomplete"};
inline constexpr Sentinel ErrUnexpectedData{"unexpected restore stream data"};
// A folder on the way to an item is a link (or was swapped for one): following it
// could lead outside the destination. Wrapped with the Windows path of that entry.
inline constexpr Sentinel ErrOutsideDestination{"restore path leads outside the destination"};

// The error of a restore whose cancellation was signalled.
inline constexpr Sentinel ErrCancelled{"restore cancelled"};

}  // namespace kv::spyglass::transfer
