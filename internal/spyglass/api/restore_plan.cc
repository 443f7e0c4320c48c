/*
 * Builds the plan of a restore from catalog rows or from the entries of a partition image, and
 * works out where each item lands. collectRestorePicks and resolveImageItems gather the items;
 * catalogRestorePlan and imageRestorePlan turn them into a validated plan. Without `exact` both
 * use mapBelow, which keeps the last part of the requested path and refuses a result that leaves
 * the top; with it an item gets its base name alone. Plan item i must stay pick or entry i,
 * because the stage functions look items up by that index.
 */
#include "internal/spyglass/api/restore_plan.h"

#include <algorithm>
#include <set>

#include "internal/base/unicode.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::api {

namespace {

std::string slashes(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// Looks at the front only, so the path must be cleaned first. A name that merely starts with two
// dots, such as "..cache", does not count.
bool climbs(const std::string& windows_path) {
  return windows_path == ".." || windows_path.starts_with("..\\");
}

// base(requested), and below it what follows "requested/" in `entry`; empty when
// `entry` is neither `requested` nor below it, or the result leaves the top.
std::string mapBelow(std::string_view requested, std::string_view entry) {
  // For `requested` "Users/Docs" and `entry` "Users/Docs/a/b.txt" this starts as "Docs" and ends
  // as "Docs/a/b.txt".
  std::string out = pathBase(requested);
  if (entry != requested) {
    // The slash test keeps "Docs2/x" from passing as below "Docs"; the size test before it keeps
    // the index in range.
    if (!entry.starts_with(requested) || entry.size() <= requested.size() ||
        entry[requested.size()] != '/') {
      return "";
    }
    out += "/";
    out += entry.substr(requested.size() + 1);
  }
  // Checked after cleaning, because the part taken from `entry` may itself hold "..":
  // "Docs/../../x" becomes "..\x" and is refused. Drive, volume and rooted forms are refused too,
  // so the result is relative. The test for empty must stay ahead of front().
  const std::string windows = winpath::Clean(winpath::FromSlash(out));
  if (windows.empty() || windows == "." || winpath::IsAbs(windows) ||
      !winpath::VolumeName(windows).empty() || winpath::IsSeparator(windows.front()) ||
      climbs(windows)) {
    return "";
  }
  return slashes(windows);
}

}  // namespace

Result<> normalizeConflict(std::string_view conflict) {
  // An empty value is accepted and nothing is filled in for it, so callers must be ready for one.
  if (conflict.empty() || conflict == "error" || conflict == "skip" || conflict == "rename" ||
      conflict == "overwrite") {
    return {};
  }
  return Error(kInvalidConflict);
}

std::vector<std::string> restorePathList(const std::string& path,
                                         const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    std::string cleaned = cleanRel(p);
    // Duplicates are compared after cleaning, so two spellings of one path count once, at the
    // place of the first.
    if (cleaned.empty() || !seen.insert(cleaned).second) return;
    out.push_back(std::move(cleaned));
  };
  for (const auto& p : paths) add(p);
  add(path);
  return out;
}

std::vector<restorePick> collectRestorePicks(const std::vector<repository::FileEntry>& rows,
                                             const std::vector<std::string>& paths) {
  std::vector<restorePick> picks;
  std::set<std::string> seen;
  for (const auto& requested : paths) {
    for (const auto& row : rows) {
      const std::string p = slashes(row.Path);
      // `requested` must use slashes and have no trailing one: with "Docs/", the character of
      // "Docs/a" at index 5 is 'a', and nothing would match.
      const bool selected =
          p == requested ||
          (p.size() > requested.size() && p.starts_with(requested) && p[requested.size()] == '/');
      // A row belongs to the first requested path that selects it. With "Docs" and then
      // "Docs/Sub", the row "Docs/Sub/x" keeps "Docs" and lands at "Docs/Sub/x", not "Sub/x". Of
      // several rows with one path the first is taken.
      if (!selected || !seen.insert(p).second) continue;
      picks.push_back({row, requested});
    }
  }
  return picks;
}

std::string restoreDestination(std::string_view requested, std::string_view entry) {
  return mapBelow(requested, entry);
}

Result<transfer::Plan> catalogRestorePlan(const std::vector<restorePick>& picks, bool exact) {
  transfer::Plan plan;
  for (const auto& pick : picks) {
    const std::string p = slashes(pick.entry.Path);
    // A single partition row refuses the whole plan; it is not skipped. Either the version type or
    // the path is enough.
    if (pick.entry.VersionType == repository::kVersionPartitionImage || p == "@partition" ||
        p.starts_with("@partition/")) {
      return Error(kPartitionRowRefused);
    }
    transfer::Item item;
    if (exact) {
      item.Path = pathBase(p);
    } else {
      item.Path = restoreDestination(pick.requested, p);
      if (item.Path.empty()) return Error(kEntryEscapes);
    }
    item.Size = pick.entry.Size;
    item.Directory = pick.entry.VersionType == repository::kVersionMetadataOnly;
    item.Mode = pick.entry.Mode;
    item.ModifiedAt = pick.entry.ModifiedAt;
    item.Attributes = pick.entry.Attributes;
    plan.Items.push_back(std::move(item));
  }
  KV_TRY(plan.Validate(exact));
  return plan;
}

Result<std::string> cleanImagePath(std::string_view path) {
  std::string p(TrimSpace(path));
  p = slashes(p);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  // Clean may bring back backslashes, hence the second conversion: "\Users\Docs\" ends as
  // "Users/Docs". A path that names only the image's root is refused below.
  std::string cleaned = slashes(winpath::Clean(p));
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Error(kInvalidImagePath);
  }
  return cleaned;
}

std::string pathBase(std::string_view path) {
  std::string p = slashes(path);
  // One trailing slash is ignored, so "a/b/" gives "b"; "/" alone gives an empty text.
  if (!p.empty() && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Result<std::string> imageRestorePath(std::string_view root, std::string_view requested,
                                     std::string_view entry) {
  // Both paths are cleaned the same way, because mapBelow compares them as plain text.
  KV_ASSIGN_OR_RETURN(std::string req, cleanImagePath(requested));
  KV_ASSIGN_OR_RETURN(std::string ent, cleanImagePath(entry));
  std::string rel = mapBelow(req, ent);
  if (rel.empty()) return Error(kImagePathEscapes);
  // Without a root the result is a relative path with slashes, as a plan needs; with one it is a
  // joined Windows path.
  if (root.empty()) return rel;
  const std::string base = winpath::Clean(winpath::FromSlash(root));
  const std::string joined = winpath::Join(base, winpath::FromSlash(rel));
  // Checks the joined path once more by going back from it: "D:\out" and "Docs/a" must give
  // "Docs\a", neither above the base nor the base itself.
  auto back = winpath::Rel(base, joined);
  if (!back || climbs(*back) || *back == ".") return Error(kImagePathEscapes);
  return joined;
}

namespace {

Result<> collectBelow(RestoreVolume& volume, const std::string& folder, std::vector<ImageItem>& out,
                      int depth) {
  // Folder cycles cannot occur in a sound volume; a corrupt one must not recurse
  // without bound.
  if (depth > 256) return Error("image folder nesting too deep: " + folder);
  KV_ASSIGN_OR_RETURN(std::vector<ImageItem> children, volume.ListAll(folder));
  for (auto& child : children) {
    const bool dir = child.is_dir;
    // Copied here because the next line moves `child` away.
    const std::string path = child.path;
    out.push_back(std::move(child));
    // A folder comes out ahead of its content, and its whole subtree ahead of its next sibling.
    if (dir) KV_TRY(collectBelow(volume, path, out, depth + 1));
  }
  return {};
}

}  // namespace

Result<std::vector<ImageItem>> resolveImageItems(RestoreVolume& volume, const std::string& path) {
  // Opening is the test for a file. After a failure of any kind the path is treated as a folder,
  // and the caller sees ListAll's error, not Open's.
  if (auto opened = volume.Open(path)) {
    ImageItem file{pathBase(path), path, opened->size, false, Time{}};
    return std::vector<ImageItem>{std::move(file)};
  }
  std::vector<ImageItem> out;
  // The requested folder is itself item 0, so it is restored even when empty.
  out.push_back(ImageItem{pathBase(path), path, 0, true, Time{}});
  KV_TRY(collectBelow(volume, path, out, 0));
  return out;
}

Result<transfer::Plan> imageRestorePlan(const std::vector<ImageItem>& entries,
                                        const std::string& requested, bool exact) {
  transfer::Plan plan;
  for (const auto& e : entries) {
    transfer::Item item;
    if (exact) {
      item.Path = pathBase(e.path);
    } else {
      KV_ASSIGN_OR_RETURN(item.Path, imageRestorePath("", requested, e.path));
    }
    item.Size = e.size;
    item.Directory = e.is_dir;
    item.Mode = 0600;
    item.ModifiedAt = e.modified_at;
    item.Attributes = 0;
    plan.Items.push_back(std::move(item));
  }
  KV_TRY(plan.Validate(exact));
  return plan;
}

OrderedJson stagedPreflight(const transfer::Plan& plan, const std::string& token) {
  std::int64_t bytes = 0;
  int files = 0;
  int directories = 0;
  for (const auto& item : plan.Items) {
    if (item.Directory) {
      ++directories;
    } else {
      ++files;
      // Only files add to the byte count: a folder with files of 10 and 5 bytes gives bytes 15,
      // files 2 and directories 1.
      bytes += item.Size;
    }
  }
  OrderedJson out = OrderedJson::object();
  out["bytes"] = bytes;
  out["directories"] = directories;
  out["files"] = files;
  out["plan"] = transfer::PlanJson(plan);
  out["restore_token"] = token;
  out["staged_restore"] = true;
  return out;
}

ImageFileBatch RestoreVolume::ReadFiles(const std::vector<std::string>& paths) {
  std::vector<Result<Bytes>> contents;
  contents.reserve(paths.size());
  std::size_t total = 0;
  for (const std::string& path : paths) {
    auto opened = Open(path);
    if (!opened) {
      // A failure takes the file's own place in the list, so results stay matched to `paths` by
      // index and the other files are still read.
      contents.push_back(opened.error());
      continue;
    }
    Bytes content(static_cast<std::size_t>(std::max<std::int64_t>(opened->size, 0)));
    std::size_t done = 0;
    Result<Bytes> result = Bytes();
    for (;;) {
      // The stated size is only a first guess. When the buffer is full it grows by 64 KiB and
      // reading goes on until the reader reports its end or returns nothing, so a file longer than
      // stated is read whole.
      if (done == content.size()) content.resize(done + 64 * 1024);
      ReadAtResult r = opened->content->ReadAt(std::span(content).subspan(done),
                                               static_cast<std::int64_t>(done));
      done += r.count;
      if (r.error && !r.eof()) {
        result = *r.error;
        break;
      }
      if (r.error || r.count == 0) break;
    }
    if (result) {
      content.resize(done);
      total += done;
      result = std::move(content);
    }
    contents.push_back(std::move(result));
  }
  ImageFileBatch batch{std::make_shared<Bytes>(), {}};
  batch.buffer->reserve(total);
  for (auto& content : contents) {
    if (content) batch.buffer->insert(batch.buffer->end(), content->begin(), content->end());
  }
  // Views are taken only after the shared buffer is filled, since growth could move its bytes.
  // They stay valid as long as batch.buffer is kept. With contents of 3 bytes, a failure and 5
  // bytes, the views start at 0 and 3.
  std::size_t at = 0;
  for (auto& content : contents) {
    if (!content) {
      batch.files.push_back(content.error());
      continue;
    }
    batch.files.push_back(ByteView(batch.buffer->data() + at, content->size()));
    at += content->size();
  }
  return batch;
}

}  // namespace kv::spyglass::api
