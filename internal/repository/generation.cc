/*
 * Builds generation IDs and finds a machine's committed generations on disk. An ID begins with a
 * fixed-width UTC time, so for four-digit years sorting folder names as plain bytes also sorts
 * generations by time. generationFolders builds on that: it takes the sorted names from
 * listFolderNames and filters them by suffix, marker and tombstone, without opening a manifest.
 */
#include "internal/repository/generation.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "internal/base/uuid.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::string FormatGenerationID(Time made_at, std::string_view uuid) {
  const CivilTime c = made_at.UTC();
  char buf[64];
  // Zero padding keeps the prefix at 27 characters for a four-digit year; with a 36-character UUID
  // the ID has 63.
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02d.%09dZ-",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                static_cast<int>(c.nanosecond));
  return std::string(buf) + std::string(uuid);
}

Result<std::string> NewGenerationID(Time made_at, RandomSource& random) {
  KV_ASSIGN_OR_RETURN(std::string uuid, NewUuidString(random));
  return FormatGenerationID(made_at, uuid);
}

bool isMachineIDComponent(std::string_view machine_id) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return !machine_id.empty() && machine_id != "." && machine_id != ".." &&
         machine_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> listFolderNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Error::FromErrno(errno, "open " + dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno(errno, "read " + dir);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the entry type. lstat then decides and, like DT_DIR, does
      // not count a link to a folder.
      struct stat st;
      is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> generationFolders(const std::string& root,
                                                   const std::string& machine_id) {
  if (!isMachineIDComponent(machine_id)) return std::vector<std::string>{};
  const std::string dir = GenerationsDir(root, machine_id);
  auto names = listFolderNames(dir);
  if (!names) {
    if (IsNotFound(names.error())) return std::vector<std::string>{};
    return names.error();
  }
  std::vector<std::string> folders;
  for (const std::string& name : *names) {
    if (name.ends_with(kBuildingSuffix)) continue;
    const std::string folder = JoinPath(dir, name);
    if (!pathExists(CompleteMarkerPath(folder))) continue;
    if (pathExists(TombstonePath(folder))) continue;
    folders.push_back(folder);
  }
  return folders;
}

}  // namespace kv::repository
