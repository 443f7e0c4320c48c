/*
 * Rewrites native paths inside a message into the Windows paths the user configured.
 * WindowsFormText scans for the root, copies the text between matches unchanged and converts each
 * path up to its end; WindowsFormError applies it to an error's message.
 */
#include "internal/platform/core/windows_form_text.h"

namespace kv::platform {
namespace {

bool EndsPath(char c) {
  return c == ' ' || c == ':' || c == '"' || c == '\'' || c == ',' || c == ')' || c == ']' ||
         c == '\n' || c == '\t';
}

}  // namespace

std::string WindowsFormText(std::string_view text, std::string_view native_root,
                            std::string_view windows_root) {
  while (native_root.size() > 1 && native_root.ends_with('/')) native_root.remove_suffix(1);
  while (windows_root.size() > 1 && windows_root.ends_with('\\') &&
         !windows_root.ends_with(":\\")) {
    windows_root.remove_suffix(1);
  }
  // An empty root would match at every position without moving forward, and the loop below would
  // never end.
  if (native_root.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(native_root, at);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + native_root.size();
    // Only the root itself or a path below it: not /mnt/repo2 for /mnt/repo.
    if (after < text.size() && text[after] != '/' && !EndsPath(text[after])) {
      out.append(text.substr(at, after - at));
      at = after;
      continue;
    }
    out.append(text.substr(at, found - at));
    out.append(windows_root);
    std::size_t end = after;
    while (end < text.size() && !EndsPath(text[end])) ++end;
    for (std::size_t i = after; i < end; ++i) {
      const char c = text[i] == '/' ? '\\' : text[i];
      if (c == '\\' && !out.empty() && out.back() == '\\') continue;
      out += c;
    }
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

Error WindowsFormError(const Error& err, std::string_view native_root,
                       std::string_view windows_root) {
  std::string text = WindowsFormText(err.message(), native_root, windows_root);
  // An unchanged text needs no extra link in the error chain.
  if (text == err.message()) return err;
  return Error(std::move(text), err);
}

}  // namespace kv::platform
