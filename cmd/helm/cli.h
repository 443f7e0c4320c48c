#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/helm/pipe.h"

// helm's command-line verbs: one pipe request each, its reply printed as JSON.
namespace kv::helm {

inline constexpr char kUsageLine[] =
    "usage: helm [ui|status|settings|test|start|abort|resume|save FILE]";

// The -password value that reads the password from standard input.
inline constexpr char kPasswordFromStdin[] = "-";

// Where a verb reads and writes.
struct CliIO {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the verb `args[0]` (args holds the words after the flags; words after the
// verb, or after FILE for "save", are ignored). `password` is the -password value
// ("-" reads it from `io.in` up to its end, one final line end dropped) and
// `password_given` whether -password was given at all. Prints the reply record as
// JSON indented by two blanks and a line end to `io.out` and returns 0, also for a
// reply with ok false; prints "helm: " and the error to `io.err` and returns 1 when
// the request fails, the service answers with an error, the verb is unknown, or
// "save" lacks a readable settings file.
int runCLI(const std::vector<std::string>& args, std::string password, bool password_given,
           const PipeCaller& pipe, const CliIO& io = {});

}  // namespace kv::helm
