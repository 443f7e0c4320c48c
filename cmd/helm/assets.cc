/*
 * Looks up one of the page's four embedded files by exact name, scanning a small table of views,
 * so no file bytes are copied.
 */
#include "cmd/helm/assets.h"

#include <utility>

namespace kv::helm {
namespace internal {
// Without extern, a const at namespace scope would be local to this source file and need its value
// here.
extern const std::string_view kIndexHTML;
extern const std::string_view kAppCSS;
extern const std::string_view kAppJS;
extern const std::string_view kFaviconICO;
}  // namespace internal

std::optional<std::string_view> Asset(std::string_view name) {
  const std::pair<std::string_view, std::string_view> files[] = {
      {"index.html", internal::kIndexHTML},
      {"app.css", internal::kAppCSS},
      {"app.js", internal::kAppJS},
      {"favicon.ico", internal::kFaviconICO},
  };
  for (const auto& [file_name, bytes] : files) {
    if (name == file_name) return bytes;
  }
  return std::nullopt;
}

}  // namespace kv::helm
