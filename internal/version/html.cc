/*
 * Copies a page while swapping each build mark for the version text. Only that text is escaped;
 * the page around the marks passes through byte for byte.
 */
#include "internal/version/version.h"

namespace kv::version {

namespace {

constexpr std::string_view kMark = "{{BUILD_VERSION}}";

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string HTML(std::string_view page) {
  const std::string version = EscapeHtml(kVersion);
  std::string out;
  out.reserve(page.size());
  while (true) {
    auto at = page.find(kMark);
    if (at == std::string_view::npos) break;
    out.append(page.substr(0, at));
    out += version;
    // The search resumes after the mark in the unread input, so inserted text is never scanned for
    // marks.
    page.remove_prefix(at + kMark.size());
  }
  out.append(page);
  return out;
}

}  // namespace kv::version
