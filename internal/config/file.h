#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/settings.h"

// settings.json: the settings record in the data directory (a native path).
namespace kv::config {

// Reads the file over the defaults into `out`, which always receives a record:
// - a missing file gives the defaults and no error (nothing normalised or checked);
// - any other read error, or a text that is not JSON, is returned unchanged with
//   the defaults in `out`;
// - the JSON is decoded leniently over the defaults (see codec.h); a decoding error
//   is returned with the record as decoded so far;
// - when the top-level "schedule" object (matched without regard to case) holds no
//   member named exactly "weekdays", or there is none, the whole schedule is reset
//   to the default, whatever the file held;
// - the sources are normalised (Settings::NormalizeSources) and the shape rules
//   checked (commands non-strict, schema version, schedule, backend); their error
//   is returned with the normalised record.
Result<> Load(const std::string& path, Settings& out);

// Load for callers that do not use the record after a failure.
Result<Settings> Load(const std::string& path);

// The exact text of settings.json for `settings` as given (not normalised): the
// record's JSON with two-space indentation and one final line feed.
std::string Encode(const Settings& settings);

// Normalises a copy of `settings`, validates it (Settings::ValidateForSave, whose
// error is returned unchanged with nothing written) and replaces the file with
// Encode of the copy through an atomic write with permission 0600; a failed write
// leaves the previous file in place and returns the write's error unchanged. The
// caller's record is not changed.
Result<> Save(const std::string& path, const Settings& settings);

}  // namespace kv::config
