/*
 * Turns the text forms around named pipes into values, without state or system calls: a pipe name
 * into a socket name, an SDDL string into a file mode, and login.defs text into its UID_MIN
 * number. Malformed names and descriptors come back as Win32 errors, whereas unusable UID_MIN
 * lines are passed over.
 */
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/pipe/named_pipe.h"
#include "internal/platform/pipe/named_pipe_internal.h"

namespace kv::platform {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

}  // namespace

namespace named_pipe_internal {

// The socket name of pipe `name`, or ERROR_INVALID_NAME.
Result<std::string> PipeSocketName(std::string_view name) {
  // The `<=` also refuses the bare prefix, which would leave an empty socket name. The prefix
  // matches in any letter case; the rest keeps its own.
  if (name.size() <= kPipePrefix.size() ||
      !EqualFoldAscii(name.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return Win32Error(ERROR_INVALID_NAME, std::string("pipe ") + std::string(name));
  }
  std::string_view rest = name.substr(kPipePrefix.size());
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the view
  // would end before the NUL.
  if (rest == "." || rest == ".." ||
      rest.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Win32Error(ERROR_INVALID_NAME, std::string("pipe ") + std::string(name));
  }
  return std::string(rest);
}

// The socket mode that SDDL `sddl` gives: 0666 when an allow entry grants
// Everyone (WD) generic-all or read and write, else 0600 (only the service's own
// account and root reach it). Deny entries for anonymous logons (AN) need nothing
// here: a local socket has no anonymous clients.
Result<mode_t> SocketModeFromSddl(std::string_view sddl) {
  auto bad = [&] {
    return Win32Error(ERROR_INVALID_PARAMETER, "security descriptor " + std::string(sddl));
  };
  if (sddl.substr(0, 2) != "D:") return bad();
  std::string_view rest = sddl.substr(2);
  while (!rest.empty() && rest.front() != '(') {
    if (rest.front() != 'P' && rest.front() != 'A' && rest.front() != 'I') return bad();
    rest.remove_prefix(1);
  }
  mode_t mode = 0600;
  while (!rest.empty()) {
    if (rest.front() != '(') return bad();
    std::size_t end = rest.find(')');
    if (end == std::string_view::npos) return bad();
    std::string_view ace = rest.substr(1, end - 1);
    rest.remove_prefix(end + 1);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The extra pass at i == ace.size() stores the last field: "A;;GA;;;SY" gives six parts, three
    // of them empty, while "A;;GA;;SY" gives five and is refused.
    for (std::size_t i = 0; i <= ace.size(); ++i) {
      if (i == ace.size() || ace[i] == ';') {
        parts.push_back(ace.substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() != 6) return bad();
    std::string_view type = parts[0], rights = parts[2], sid = parts[5];
    if (type != "A" && type != "D") return bad();
    if (type == "A" && sid == "WD" &&
        (rights == "GA" || rights == "GRGW" || rights == "GWGR" || rights == "FA")) {
      mode = 0666;
    }
  }
  return mode;
}

}  // namespace named_pipe_internal

// Starts from 1000, and the last line with a usable number wins.
std::uint32_t LoginUidMin(std::string_view login_defs) {
  std::uint32_t value = 1000;
  while (!login_defs.empty()) {
    std::size_t nl = login_defs.find('\n');
    std::string_view line = login_defs.substr(0, nl);
    login_defs = nl == std::string_view::npos ? std::string_view() : login_defs.substr(nl + 1);
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos || line[i] == '#') continue;
    line.remove_prefix(i);
    // The size test guards line[7], which must be blank so that UID_MINIMUM does not match.
    if (line.substr(0, 7) != "UID_MIN" || line.size() < 8 || (line[7] != ' ' && line[7] != '\t')) {
      continue;
    }
    line.remove_prefix(7);
    // With only blanks left the search gives npos, so it is cut to the line's size.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    std::uint64_t v = 0;
    std::size_t digits = 0;
    // Stopping once v reaches 2^31 keeps it within 64 bits however many digits follow; the check
    // after the loop then drops it.
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && v < 1u << 31) {
      v = v * 10 + static_cast<std::uint64_t>(line[digits] - '0');
      ++digits;
    }
    if (digits > 0 && v < 1u << 31) value = static_cast<std::uint32_t>(v);
  }
  return value;
}

}  // namespace kv::platform
