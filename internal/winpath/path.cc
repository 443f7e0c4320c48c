/*
 * Splits, cleans, joins and compares Windows paths purely as text. VolumeLength decides where the
 * volume ends, and Clean, IsAbs and Rel treat what follows it separately. Join glues its parts
 * together and hands them to Clean, while Rel cleans both arguments before it walks their elements
 * side by side. Elements splits on backslashes only, so its text must have been through FromSlash,
 * which Clean does first. The views returned by VolumeName and Ext point into the caller's text
 * and are valid only as long as it is.
 */
#include "internal/winpath/path.h"

#include <vector>

#include "internal/base/unicode.h"

namespace kv::winpath {
namespace {

constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the UNC volume name at the start of `path`, or 0.
std::size_t UncLength(std::string_view path) {
  // The size test comes first because it guards the three index reads. A third separator is
  // refused, so \\\nas\share has no volume.
  if (path.size() < 3 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2])) {
    return 0;
  }
  std::size_t host_end = 2;
  while (host_end < path.size() && !IsSeparator(path[host_end])) ++host_end;
  if (host_end == path.size()) return 0;  // a host without a share
  std::size_t share_end = host_end + 1;
  while (share_end < path.size() && !IsSeparator(path[share_end])) ++share_end;
  if (share_end == host_end + 1) return 0;  // empty share (\\host\ or \\host\\x)
  // For \\nas\share\dir the host ends at index 5 and the share at 11, so the volume is the first
  // 11 characters.
  return share_end;
}

std::size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  return UncLength(path);
}

// Splits a cleaned path body (without its volume) into its elements.
std::vector<std::string_view> Elements(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && body[i] == '\\') ++i;
    std::size_t j = i;
    while (j < body.size() && body[j] != '\\') ++j;
    // j equals i only when the body ends in separators, so a trailing backslash adds no empty
    // element.
    if (j > i) out.push_back(body.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keep this in step with the drive test in VolumeLength: Clean relies on it to spot an element
// that would be read as a drive once it stands first.
bool LooksLikeDrive(std::string_view element) {
  return element.size() >= 2 && element[1] == ':' && IsAsciiLetter(element[0]);
}

}  // namespace

std::string_view VolumeName(std::string_view path) { return path.substr(0, VolumeLength(path)); }

bool IsUNC(std::string_view path) { return UncLength(path) > 0; }

bool IsAbs(std::string_view path) {
  std::size_t n = VolumeLength(path);
  if (n == 0) return false;
  if (IsUNC(path)) return true;
  return n < path.size() && IsSeparator(path[n]);
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string Clean(std::string_view path) {
  // The elements collected below are views into p, so p must stay alive and unchanged until body
  // is built.
  const std::string p = FromSlash(path);
  const std::size_t vol_len = VolumeLength(p);
  const std::string vol = p.substr(0, vol_len);
  const std::string_view rest = std::string_view(p).substr(vol_len);
  if (rest.empty()) {
    if (vol.empty()) return ".";
    if (IsUNC(vol)) return vol;
    return vol + ".";
  }
  const bool rooted = rest.front() == '\\';
  std::vector<std::string_view> out;
  std::size_t leading_dotdot = 0;  // ".." elements of a relative path that must stay
  for (std::string_view e : Elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      // True only when an ordinary element is left to remove. In a\..\..\b the first ".." removes
      // a, the second finds nothing and is kept, and the result is ..\b. In a rooted path such a
      // ".." is simply dropped.
      if (out.size() > leading_dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
        ++leading_dotdot;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string body = rooted ? "\\" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) body += '\\';
    body += out[i];
  }
  if (body.empty()) body.push_back('.');
  // Only the first element can be misread, and only with nothing before it: a volume or a root
  // already settles how the start is read.
  if (vol.empty() && !rooted && !out.empty() && LooksLikeDrive(out.front())) {
    body.insert(0, ".\\");
  }
  return vol + body;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  // A volume of length 2 can only be a drive, since the shortest UNC volume, such as \\a\b, has
  // five characters.
  const bool bare_drive = VolumeLength(a) == 2 && a.size() == 2;
  if (!bare_drive) joined += '\\';
  joined += b;
  return Clean(joined);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  const std::string base = Clean(base_path);
  const std::string target = Clean(target_path);
  if (EqualFold(base, target)) return std::string(".");
  const Error cannot("Rel: can't make " + target + " relative to " + base);
  const std::string_view base_vol = VolumeName(base);
  const std::string_view target_vol = VolumeName(target);
  std::string_view base_body = std::string_view(base).substr(base_vol.size());
  std::string_view target_body = std::string_view(target).substr(target_vol.size());
  // Clean writes "." for a body without elements. Left in place it would count as a folder to
  // leave, and going from "." to a\b would give ..\a\b.
  if (base_body == ".") base_body = "";
  if (target_body == ".") target_body = "";
  const bool base_rooted = !base_body.empty() && base_body.front() == '\\';
  const bool target_rooted = !target_body.empty() && target_body.front() == '\\';
  if (!EqualFold(base_vol, target_vol) || base_rooted != target_rooted) return cannot;
  const auto b = Elements(base_body);
  const auto t = Elements(target_body);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && EqualFold(b[common], t[common])) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) {
    // Undoing a ".." would need the name of the folder it left, which the text does not hold. A
    // ".." in the common part does no harm: ..\a to ..\b gives ..\b.
    if (b[i] == "..") return cannot;
    if (!out.empty()) out += '\\';
    out += "..";
  }
  // Matching ignores case, but what is appended keeps the target's spelling.
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += t[i];
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string_view Ext(std::string_view path) {
  // i is one past the character examined, so the unsigned counter ends at 0 instead of wrapping.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (IsSeparator(c)) break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace kv::winpath
