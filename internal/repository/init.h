#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/repository/info.h"

namespace kv::repository {

inline constexpr Sentinel ErrInvalidWriteMode{"invalid write mode"};
// repository.json is missing from a folder that holds a repository's objects or
// machines folder; Init does not make a new repository there.
inline constexpr Sentinel ErrInfoMissing{
    "repository.json is missing but the folder holds a repository (objects or machines); "
    "a new repository is not created over it"};

// Opens the repository at native `root`, creating it when repository.json does not
// exist, and makes sure the top-level folders (objects, temp, machines, .tmp)
// exist. An empty `write_mode` means "append_only".
//
// Creating: the mode must be "mutable" or "append_only" (else ErrInvalidWriteMode,
// nothing created), and a folder that already holds objects/ or machines/ is
// refused with ErrInfoMissing. repository.json gets a new random UUID, format
// version 1, the clock's current time in UTC and the mode; it is written whole
// into a private file under .tmp/, flushed, and linked into place without
// replacing, so that it is either complete or absent. When another process
// creates it first, or the file exists but does not decode yet, Init waits for its
// content (20 ms steps, 5 s at most, then "repository initialization did not
// complete: " and the last read or decoding error). Exactly one creator wins, and
// every caller returns its Info. An empty repository.json that stays empty for
// the whole wait (a creator of an older version stopped before writing it) is
// replaced by a new complete one.
//
// Opening: the stored Info is validated and returned as it is; the requested mode
// is not examined. Other read errors and validation errors are returned as they are.
Result<Info> Init(const std::string& root, std::string_view write_mode,
                  Clock& clock = SystemClock(), RandomSource& random = SecureRandom());

// Polls <root>/repository.json until it reads and decodes, then returns it
// validated (a validation error at once). The first attempt is made at once; after
// `timeout` the error is "repository initialization did not complete: " and the
// last read or decoding error.
Result<Info> waitForRepositoryInfo(const std::string& path, std::chrono::nanoseconds timeout,
                                   Clock& clock = SystemClock());

// Creates objects, temp, machines and .tmp under `root` (with parents, 0700) in
// this order; the first failure is returned.
Result<> ensureRepoLayout(const std::string& root);

}  // namespace kv::repository
