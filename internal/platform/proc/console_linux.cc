/*
 * Builds the title escape and writes it in full to standard output, once the title has passed the
 * control character check and the output has proved to be a terminal.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/platform/proc/console.h"

namespace kv::platform {

std::string TitleEscape(std::string_view title) {
  std::string out = "\x1b]0;";
  out.append(title);
  out += '\a';
  return out;
}

bool SetConsoleTitle(std::string_view title) {
  for (char c : title) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const std::string seq = TitleEscape(title);
  std::size_t done = 0;
  while (done < seq.size()) {
    ssize_t n = ::write(STDOUT_FILENO, seq.data() + done, seq.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kv::platform
