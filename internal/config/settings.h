#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/schedule.h"

// The settings record of the backup service, kept in settings.json in the data
// directory and carried, with the same JSON keys, inside pipe requests and replies.
// Paths inside the record are Windows paths; every rule here is lexical and nothing
// touches a disk. The package holds no state; serialising writers of the file is the
// caller's task.
namespace kv::config {

// A list as the record holds it: no list at all (written as null) or a list, maybe
// empty (written as []).
using TextList = std::optional<std::vector<std::string>>;

// One result command, run after a scheduled backup whose outcome matches.
struct Command {
  // "" or "never": never run; "success"; "failure".
  std::string Condition = "never";
  // Absolute path of an .exe file.
  std::string Executable;
  // The argument line, passed as one text.
  std::string Arguments;
  // 1 to 90.
  std::int64_t TimeoutSeconds = 60;

  // Checks, first failure only: the condition (ErrCommandCondition); unless
  // `strict`, a command that never runs is valid without further checks; the
  // executable is an absolute Windows path (drive with root, or UNC) ending in .exe
  // in any case, and neither text holds NUL, CR or LF (ErrCommandExecutable); the
  // time-out lies in 1..90 (ErrCommandTimeout). Strict checks serve a command about
  // to run or be tested.
  Result<> Validate(bool strict) const;

  bool operator==(const Command&) const = default;
};

// The backup destination.
struct Connection {
  // "local" (a folder path) or "smb" (a UNC path).
  std::string Backend = "local";
  // The destination folder.
  std::string Path;
  std::string Domain;
  std::string Username;
  // Stored and compared, never interpreted.
  std::string SMBAuth = "dedicated";
  // The service holds a stored password for the destination.
  bool PasswordConfigured = false;
  // The destination passed the service's connection test.
  bool ConnectionOK = false;

  bool operator==(const Connection&) const = default;
};

// Excluded folders and name patterns; carried unchanged, acted on by nothing.
struct Exclude {
  TextList Folders =
      std::vector<std::string>{"$Recycle.Bin", "System Volume Information", "\\Windows\\Temp"};
  TextList Patterns = std::vector<std::string>{"*.tmp", "*.bak", "Thumbs.db"};
  bool DefaultsEnabled = true;

  bool operator==(const Exclude&) const = default;
};

struct Settings {
  // Slot 1, then slot 2.
  std::array<Command, 2> Commands;
  // Only 1 is valid.
  std::int64_t SchemaVersion = 1;
  config::Connection Connection;
  // The older single-source form: after normalisation the only source when there
  // is exactly one, else empty.
  std::string SourcePath;
  // The source volumes, normalised.
  TextList SourcePaths;
  // Folders excluded under the sources, normalised.
  TextList SourceExcludes;
  config::Exclude Exclude;
  config::Schedule Schedule;
  // Level of the service log; empty reads as the default "info" on the next load.
  std::string LogLevel = "info";
  std::int64_t RetentionMax = 0;
  bool BackupNonWindowsPartitions = false;
  // The backup job verifies each new generation in full.
  bool VerifyAfterBackup = false;

  // Normalises the sources in place: an empty SourcePaths takes the trimmed
  // SourcePath when that is not blank; SourcePaths is compacted
  // (CompactSourcePaths); SourceExcludes is normalised against the new sources
  // (NormalizeSourceExcludes); SourcePath becomes the only source, or empty.
  void NormalizeSources();

  // Validates a normalised copy, first failure only: a destination
  // (ErrDestinationRequired), at least one source (ErrSourceRequired), each source
  // the root of a volume (ErrSourceNotVolumeRoot), then the shape rules of Load
  // (commands non-strict, schema version, schedule, backend).
  Result<> ValidateForSave() const;

  bool operator==(const Settings&) const = default;
};

// A fresh record holding the defaults (the same as a value-initialised Settings): both command slots "never" with time-out 60,
// schema version 1, a local destination without a path, no sources, the default
// exclusions, a disabled schedule at 09:00 without weekdays, log level "info".
Settings Defaults();

// Whether two connections are equal when PasswordConfigured and ConnectionOK are
// left out; every other member is compared exactly, with case.
bool SameConnection(const Connection& a, const Connection& b);

// The paths trimmed, blank ones skipped, cleaned, case-insensitive duplicates
// dropped (the first form wins), paths lying under another one dropped, and the
// rest sorted by their lower-case text. No list when nothing survives.
TextList CompactSourcePaths(const TextList& paths);

// The exclusions that lie under one of the sources, both lists compacted first and
// the result compacted again; an exclusion equal to a source, or under none, is
// dropped. No list when either list compacts to nothing or nothing survives.
TextList NormalizeSourceExcludes(const TextList& sources, const TextList& excludes);

// The root of the volume that holds `path`: a trimmed two-character "X:" gives its
// upper case and "\" (d: gives D:\); a path on a drive gives its drive's root in
// upper case (c:\Users\x gives C:\); a UNC path gives "\\\"; a path without a
// volume comes back trimmed and cleaned.
std::string CleanVolumeRoot(std::string_view path);

}  // namespace kv::config
