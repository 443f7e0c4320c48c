/*
 * Recognises the device root of a shadow copy and builds paths below it as text. KeepVSSRoot and
 * JoinUnder both trim trailing separators, ask IsShadowVolumeRoot about the rest, and put back one
 * backslash when it is such a root.
 */
#include "internal/winpath/shadow.h"

#include "internal/base/unicode.h"
#include "internal/winpath/path.h"

namespace kv::winpath {
namespace {

// Lower case with forward slashes, the form IsShadowVolumeRoot gives its text before searching;
// any other spelling here would never match.
constexpr std::string_view kShadowDevice = "/globalroot/device/harddiskvolumeshadowcopy";

std::string_view TrimTrailingSeparators(std::string_view s) {
  while (!s.empty() && IsSeparator(s.back())) s.remove_suffix(1);
  return s;
}

std::string RelativeBody(std::string_view relative) {
  std::string rel = FromSlash(relative);
  std::size_t start = rel.find_first_not_of('\\');
  return start == std::string::npos ? std::string() : rel.substr(start);
}

}  // namespace

bool IsShadowVolumeRoot(std::string_view path) {
  std::string text(TrimTrailingSeparators(path));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  text = ToLower(text);
  std::size_t at = text.find(kShadowDevice);
  if (at == std::string::npos) return false;
  std::string_view digits = std::string_view(text).substr(at + kShadowDevice.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string KeepVSSRoot(std::string_view path) {
  if (path.empty()) return std::string();
  std::string_view trimmed = TrimTrailingSeparators(path);
  // Clean must not see such a root: it takes \\?\GLOBALROOT as the volume and would drop the final
  // backslash as an ordinary trailing one.
  if (IsShadowVolumeRoot(trimmed)) return std::string(trimmed) + "\\";
  return Clean(path);
}

std::string JoinUnder(std::string_view root, std::string_view relative) {
  std::string_view trimmed = TrimTrailingSeparators(root);
  std::string rel = RelativeBody(relative);
  // A relative text of backslashes alone is empty by now, so it counts as the root itself.
  if (!rel.empty() && rel != ".") return std::string(trimmed) + "\\" + rel;
  if (IsShadowVolumeRoot(trimmed)) return std::string(trimmed) + "\\";
  return std::string(trimmed);
}

}  // namespace kv::winpath
