/*
 * Brings source and exclude paths into one form: cleaned, free of repeats that differ only in
 * case, with no entry beneath another, sorted without regard to case. NormalizeSources drives
 * this, filling the list from the single path if needed, compacting it, then filtering the
 * excludes against it. An empty outcome is nullopt, not an empty list.
 */
#include <algorithm>
#include <set>

#include "internal/base/unicode.h"
#include "internal/config/errors.h"
#include "internal/config/settings.h"
#include "internal/config/settings_internal.h"
#include "internal/winpath/path.h"

namespace kv::config {

namespace internal {

// The test is strict, so a path is not under itself. Ending the prefix with a separator keeps
// siblings apart: parent C:\Data gives "c:\data\", which "c:\data\x\" starts with and "c:\data2\"
// does not.
bool SourcePathUnder(std::string_view path, std::string_view parent) {
  const std::string p = winpath::Clean(path);
  const std::string q = winpath::Clean(parent);
  if (EqualFold(p, q)) return false;
  std::string prefix = ToLower(q);
  if (prefix.empty() || !winpath::IsSeparator(prefix.back())) prefix += '\\';
  return (ToLower(p) + "\\").starts_with(prefix);
}

Result<> ValidateVolumeRootShape(std::string_view source) {
  const std::string cleaned = winpath::Clean(TrimSpace(source));
  const std::string_view volume = winpath::VolumeName(cleaned);
  if (!volume.empty()) {
    const std::string root = std::string(volume) + "\\";
    if (EqualFold(cleaned, root)) return {};
    const bool drive = !winpath::IsUNC(volume);
    // A drive may also come without its backslash, as "C:" or "C:."; a UNC volume has to match the
    // root form above.
    if (drive && (cleaned == volume || cleaned == std::string(volume) + ".")) return {};
  }
  return Error(ErrSourceNotVolumeRoot, std::string(ErrSourceNotVolumeRoot.text) + ": " + cleaned);
}

}  // namespace internal

TextList CompactSourcePaths(const TextList& paths) {
  if (!paths) return std::nullopt;
  std::vector<std::string> retained;
  std::set<std::string> seen;
  for (const std::string& raw : *paths) {
    const std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty()) continue;
    std::string cleaned = winpath::Clean(trimmed);
    if (!seen.insert(ToLower(cleaned)).second) continue;
    retained.push_back(std::move(cleaned));
  }
  std::stable_sort(retained.begin(), retained.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (std::string& p : retained) {
    bool under = false;
    for (const std::string& k : kept) {
      if (internal::SourcePathUnder(p, k)) {
        under = true;
        break;
      }
    }
    if (!under) kept.push_back(std::move(p));
  }
  if (kept.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> keyed;
  // The string is moved only inside emplace_back, after ToLower has built the key from it.
  for (std::string& k : kept) keyed.emplace_back(ToLower(k), std::move(k));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [key, path] : keyed) out.push_back(std::move(path));
  return out;
}

TextList NormalizeSourceExcludes(const TextList& sources, const TextList& excludes) {
  const TextList s = CompactSourcePaths(sources);
  const TextList e = CompactSourcePaths(excludes);
  if (!s || !e) return std::nullopt;
  std::vector<std::string> survivors;
  for (const std::string& x : *e) {
    for (const std::string& src : *s) {
      // An exclude that equals a source is dropped, as is one outside all sources; only one
      // strictly beneath a source survives.
      if (EqualFold(winpath::Clean(x), winpath::Clean(src))) break;
      if (internal::SourcePathUnder(x, src)) {
        survivors.push_back(x);
        break;
      }
    }
  }
  return CompactSourcePaths(survivors);
}

std::string CleanVolumeRoot(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.size() == 2 && trimmed[1] == ':') return ToUpper(trimmed) + "\\";
  const std::string cleaned = winpath::Clean(trimmed);
  const std::string_view volume = winpath::VolumeName(cleaned);
  if (volume.empty()) return cleaned;
  // For a drive path only the letter and colon are kept: "c:\data" gives "C:\".
  return ToUpper(volume.substr(0, 2)) + "\\";
}

void Settings::NormalizeSources() {
  if ((!SourcePaths || SourcePaths->empty()) && !TrimSpace(SourcePath).empty()) {
    SourcePaths = std::vector<std::string>{std::string(TrimSpace(SourcePath))};
  }
  SourcePaths = CompactSourcePaths(SourcePaths);
  SourceExcludes = NormalizeSourceExcludes(SourcePaths, SourceExcludes);
  // Set last, from the compacted list: with no source or several, the single path becomes empty.
  SourcePath = SourcePaths && SourcePaths->size() == 1 ? SourcePaths->front() : std::string();
}

}  // namespace kv::config
