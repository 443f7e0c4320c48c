#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// Splits a Windows command line into its argument vector the way CommandLineToArgvW
// does, so that a program started from a Windows command line sees the arguments a
// Windows program would see.
//   - The first element, the program, ends at the first blank or tab; when it begins
//     with a double quote it runs to the next double quote instead, and backslashes
//     in it are plain characters.
//   - Later elements are separated by runs of blanks and tabs outside double quotes.
//     2n backslashes before a double quote give n backslashes and the quote opens or
//     closes a quoted part; 2n+1 backslashes before it give n backslashes and a
//     literal quote; other backslashes are plain. Inside a quoted part, two double
//     quotes give one literal quote and end the quoted part; three consecutive
//     double quotes, counted with the one that opened the part, give one literal quote.
// An empty or blank command line gives an empty vector (CommandLineToArgvW would
// name the calling program instead; callers put the program there).
std::vector<std::string> CommandLineToArgv(std::string_view command_line);

}  // namespace kv::platform
