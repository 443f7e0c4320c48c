/*
 * Joins a name and the version text into one title, and refuses a NUL before the title reaches the
 * platform.
 */
#include "internal/version/version.h"

#include "internal/platform/proc/console.h"

namespace kv::version {

std::string Header(std::string_view title) {
  std::string out(title);
  out += " v";
  out += kVersion;
  return out;
}

void SetConsoleTitle(std::string_view title) {
  const std::string header = Header(title);
  if (header.find('\0') != std::string::npos) return;
  (void)platform::SetConsoleTitle(header);
}

}  // namespace kv::version
