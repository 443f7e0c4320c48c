/*
 * Splits UNC paths into host and share and builds the user names to log on with, all as string
 * work without network access. shareRoot does the parsing; shareHost and rewriteUNCHost build on
 * it and so accept the same paths. Its result has a fixed shape (two backslashes, host, one
 * backslash, share), which the other functions cut apart without checking it again.
 */
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

inline constexpr Sentinel ErrInvalidNetBIOSHost{"invalid NetBIOS host"};

std::string ReplaceSlashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// Slashes are turned first, so "//server/share/backups" gives "\\server\share". Spaces in host and
// share are kept, and an empty host or share is ErrInvalidUNC.
Result<std::string> shareRoot(std::string_view path) {
  std::string p = ReplaceSlashes(path);
  if (!p.starts_with("\\\\")) return Error(ErrNotUNC);
  std::string_view rest = std::string_view(p).substr(2);
  std::size_t first = rest.find('\\');
  if (first == std::string_view::npos) return Error(ErrInvalidUNC);
  std::string_view host = rest.substr(0, first);
  std::string_view share = rest.substr(first + 1);
  share = share.substr(0, share.find('\\'));
  if (host.empty() || share.empty()) return Error(ErrInvalidUNC);
  return "\\\\" + std::string(host) + "\\" + std::string(share);
}

std::string shareHost(std::string_view path) {
  auto root = shareRoot(path);
  if (!root) return {};
  std::string_view rest = std::string_view(*root).substr(2);
  return std::string(rest.substr(0, rest.find('\\')));
}

std::string smbUserName(std::string_view domain, std::string_view user) {
  std::string u = Trim(ReplaceSlashes(user));
  std::string d = Trim(domain);
  if (!u.empty() && u.find_first_of("\\@") == std::string::npos && !d.empty()) {
    return d + "\\" + u;
  }
  return u;
}

std::vector<std::string> smbUserCandidates(std::string_view domain, std::string_view user,
                                           std::string_view share_root) {
  std::string first = smbUserName(domain, user);
  std::vector<std::string> out{first};
  // Without a domain, "alice" on "\\nas\b" is followed by "nas\alice", the same name qualified by
  // the server.
  if (!first.empty() && Trim(domain).empty() && first.find_first_of("\\@") == std::string::npos) {
    out.push_back(shareHost(share_root) + "\\" + first);
  }
  return out;
}

bool validNetBIOSHost(std::string_view text) {
  // The limit counts UTF-8 bytes, not characters: five full-width letters take 15 and pass, six
  // take 18 and fail.
  if (text.empty() || text.size() > 15) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto rune = DecodeRune(text.substr(pos));
    if (!rune) return false;
    char32_t c = rune->rune;
    bool letter = (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
    bool digit = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
    if (!letter && !digit && !(c == U'-' && pos > 0)) return false;
    pos += rune->size;
  }
  return true;
}

Result<std::string> rewriteUNCHost(std::string_view path, std::string_view name) {
  std::string host = Trim(name);
  if (!validNetBIOSHost(host)) return Error(ErrInvalidNetBIOSHost);
  KV_ASSIGN_OR_RETURN(std::string root, shareRoot(path));
  std::string_view after_host = std::string_view(root).substr(2);
  std::string_view share = after_host.substr(after_host.find('\\') + 1);
  // Turning slashes keeps the length, so root.size() also measures the prefix of the original
  // `path`; the tail behind it keeps its own slashes.
  return "\\\\" + host + "\\" + std::string(share) + std::string(path.substr(root.size()));
}

}  // namespace kv::transport
