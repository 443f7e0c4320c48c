#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

// The command-line flag parser of the Kelvora programs: single-dash long names
// (a doubled leading hyphen is accepted too), written -name=value or -name value.
// Parsing stops at the first word that is not a flag, or after a lone "--".
namespace kv::flags {

// -h or -help was given and no flag of that name is defined.
inline constexpr Sentinel ErrHelp{"flag: help requested"};

// The flags one program accepts. Each flag writes its value, unchanged, into a
// string the caller owns, which must outlive Parse.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines -name with the text `usage` for the usage listing. Names are defined
  // once each (an assertion).
  void String(const std::string& name, std::string* target, const std::string& usage);
  // Defines the boolean -name: "-name" alone sets true; "-name=VALUE" takes 1, t,
  // T, TRUE, true, True, 0, f, F, FALSE, false or False (another value fails with
  // "invalid boolean value \"VALUE\" for -name: parse error"). A boolean flag never
  // takes the next word as its value.
  void Bool(const std::string& name, bool* target, const std::string& usage);

  // Parses `args` (without the program name). Returns the words after the flags:
  // from the first non-flag word on (a lone "-" is such a word), or after "--".
  // Errors: ErrHelp; "flag provided but not defined: -NAME"; "flag needs an
  // argument: -NAME" for a last word without its value; "bad flag syntax: WORD"
  // for "---x" or "-=x". Flags before the failing word keep the values they got.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) const;

  // "Usage of PROGRAM:" and, for each flag in definition order, a line
  // "  -NAME string" and a line of four blanks and its usage text.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* target;
    bool* bool_target = nullptr;
  };
  const Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// Parses `args` for a program's main. Returns no value when the program goes on.
// Otherwise returns the exit code after writing to `err`: for ErrHelp the usage
// and 0; for a malformed command line the complaint, a line end, the usage and 2.
std::optional<int> ParseOrExit(const FlagSet& set, const std::vector<std::string>& args,
                               std::FILE* err);

}  // namespace kv::flags
