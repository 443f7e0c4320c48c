#pragma once

#include <string>
#include <string_view>

namespace kv::version {

// The version text of every Kelvora program.
inline constexpr char kVersion[] = "2610.019";

// The window and console title for `title`: `title`, " v" and the version text
// ("KelvoraCore v2610.019").
std::string Header(std::string_view title);

// Sets the console title to Header(title). Does nothing when there is no console or
// the text cannot be carried (a NUL character); never reports anything.
void SetConsoleTitle(std::string_view title);

}  // namespace kv::version
