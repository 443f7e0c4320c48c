#include "internal/platform/proc/command_line.h"

namespace kv::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> CommandLineToArgv(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program: quoted up to the next quote, or up to the first blank.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program.push_back(line[i++]);
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !IsBlank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    int quotes = 0;  // 0 outside a quoted part, 1 inside, 2 right after closing one
    std::size_t slashes = 0;
    for (; i < n; ++i) {
      const char c = line[i];
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
          slashes = 0;
          continue;
        }
        slashes = 0;
        // Count this quote and the ones directly after it.
        ++quotes;
        while (i + 1 < n && line[i + 1] == '"') {
          ++i;
          if (++quotes == 3) {
            arg.push_back('"');
            quotes = 0;
          }
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg.append(slashes, '\\');
      slashes = 0;
      if (IsBlank(c) && quotes == 0) break;
      arg.push_back(c);
    }
    arg.append(slashes, '\\');
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace kv::platform
