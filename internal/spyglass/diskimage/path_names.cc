/*
 * Reduces paths to one spelling and decides which directory entries are shown and in what order.
 * The form that clean returns is the one childPath extends and splitPath takes apart; both rely on
 * "." standing for the root. The two skip functions judge the trimmed name, so padding cannot hide
 * a refused one.
 */
#include "internal/spyglass/diskimage/path_names.h"

#include <algorithm>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"

namespace kv::spyglass::diskimage {

Result<std::string> clean(std::string_view path) {
  // No name holds a NUL; a path with one would be cut short by the readers.
  if (path.find('\0') != std::string_view::npos) return Error(ErrInvalidFilesystemPath);
  std::string p(TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  // Only one slash goes, which separates two cases: "/../a" becomes "../a" and is refused below,
  // while "//.." becomes "/..", cleans to "/" and ends as the root.
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  // A path that still begins with "/" is rooted: ".." cannot climb above it.
  std::string out = CleanNativePath(p);
  if (out.front() == '/') out.erase(0, 1);
  if (out.empty()) return std::string(".");
  // The slash in "../" matters: testing for a bare ".." prefix would also refuse a legal name such
  // as "..a".
  if (out == ".." || out.starts_with("../")) return Error(ErrInvalidFilesystemPath);
  return out;
}

std::string trimName(std::string_view name) {
  std::string_view s = TrimSpace(name);
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

bool skipImageEntryName(std::string_view name) {
  const std::string s = trimName(name);
  // The empty test must come first, since front() on an empty string is undefined.
  return s.empty() || s == "." || s == ".." || s.find_first_of("/\\:") != std::string::npos ||
         s.front() == '$';
}

bool skipRestoreEntryName(std::string_view name, bool in_root) {
  const std::string s = trimName(name);
  return s.empty() || s == "." || s == ".." || s.find_first_of("/\\:") != std::string::npos ||
         (in_root && s.front() == '$');
}

void sortImageEntries(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(ToLower(entries[i].name), i);
  // The comparator reads is_dir through the stored index, so entries must stay untouched until
  // sorting ends; the moves come afterwards.
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder + "/" + name;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  if (path == ".") return parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are dropped, so a doubled or trailing slash adds no component.
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace kv::spyglass::diskimage
