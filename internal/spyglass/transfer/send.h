#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/base/error.h"
#include "internal/spyglass/transfer/plan.h"
#include "internal/spyglass/transfer/stream.h"

namespace kv::spyglass::transfer {

// Fills the stage file for item `index`: it must create `stage_file` (a native path
// that does not exist when called) and write the item's complete content into it.
using StageFunc = std::function<Result<>(std::size_t index, const std::string& stage_file)>;

// Writes the whole restore stream of `plan` into `sink`: "plan.json" (the compact
// plan), flushed once so that the receiver holds the totals early; then, for each
// non-folder item in plan order, the entry "files/<index>" with the content that
// `stage` puts into the file "payload" of a private stage folder; then
// "complete.json" ({"complete":true}) and the end marker. One file is staged at a
// time and removed after it was streamed; the stage folder is removed on every way
// out. Does not validate the plan (callers have).
//
// Errors: the stage folder's creation error (nothing written); ErrPlanTooLarge for
// a plan over 32 MiB of JSON; ErrCancelled once `cancel` is signalled (tested
// before each item and each read of staged data); the stage function's error,
// unchanged; ErrStagedSizeMismatch when a staged file's size differs from its item's
// (nothing of that entry is written); the sink's errors. After a failure the sink
// holds the stream up to the failure, without "complete.json" or end marker; the
// caller reports the error in the trailer (EscapeTrailer).
Result<> Send(std::stop_token cancel, ByteSink& sink, const Plan& plan, const StageFunc& stage);

}  // namespace kv::spyglass::transfer
