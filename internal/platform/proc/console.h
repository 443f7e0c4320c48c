#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

// Sets the title of the console the process writes to (SetConsoleTitleW): when
// standard output is a terminal, writes the terminal title escape (OSC 0) with
// `title`. Returns false, doing nothing, when there is no terminal or `title` holds
// a control character that would end the escape early.
bool SetConsoleTitle(std::string_view title);

// The escape sequence SetConsoleTitle writes for `title`: ESC "]0;" title BEL.
std::string TitleEscape(std::string_view title);

}  // namespace kv::platform
