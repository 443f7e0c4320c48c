#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/flags/flags.h"

// What one run of anvil backs up, and where.
namespace kv::anvil {

// The run lacks a source or a destination after the settings fall-back.
inline constexpr Sentinel ErrSourceAndDestinationRequired{"-source and -destination are required"};

// The three command-line strings, all empty by default.
struct Options {
  std::string Source;       // a volume root such as C:\.
  std::string Destination;  // the repository root: a local folder or a UNC path.
  std::string MachineID;    // the machine ID to back up as; empty: this PC's.
};

// Defines -source, -destination and -machine-id on `set`, writing into `options`.
void DefineFlags(flags::FlagSet& set, Options& options);

// Fills an empty source or destination from the settings file at native
// `settings_path`. Nothing is read when both are given. A settings file that fails
// to load for any reason (unreadable, not JSON, not valid) is ignored altogether; a
// missing one gives the defaults, which hold neither. The source takes the first
// normalised source, the destination the connection's path whatever its backend.
// Values already set are never replaced.
void ApplySettings(Options& options, const std::string& settings_path);

// ErrSourceAndDestinationRequired when either is empty.
Result<> RequireSourceAndDestination(const Options& options);

// The -machine-id value when not empty (not checked here); else this PC's machine
// ID from the machine_id file at `machine_id_path`, created with a new random ID
// when missing. identity's error is returned unchanged.
Result<std::string> ResolveMachineID(const Options& options, const std::string& machine_id_path);

}  // namespace kv::anvil
