/*
 * Moves a full log aside by renaming it, then scans the folder and deletes the oldest stamped
 * logs. The rename comes first so that the file just moved counts among those kept.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/logx/logx_internal.h"

namespace kv::logx {

void Rotate(const std::string& logs_dir, std::string_view component, Time now) {
  const std::string name(component);
  const std::string path = logs_dir + "/" + name + ".log";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size < kRotateSize) return;
  const std::string rotated = logs_dir + "/" + name + "-" + RotationStamp(now) + ".log";
  (void)std::rename(path.c_str(), rotated.c_str());

  // The stamps sort by time, so the names sort oldest first.
  DIR* dir = ::opendir(logs_dir.c_str());
  if (!dir) return;
  const std::string prefix = name + "-";
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view n = entry->d_name;
    // The 4 is the length of ".log", so that prefix and suffix cannot share characters.
    if (n.size() >= prefix.size() + 4 && n.starts_with(prefix) && n.ends_with(".log")) {
      names.emplace_back(n);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  // Adding on the left avoids unsigned wrap-around when fewer files exist; with eight names,
  // indexes 0 to 2 are deleted.
  for (std::size_t i = 0; i + kRotatedKept < names.size(); ++i) {
    (void)::unlink((logs_dir + "/" + names[i]).c_str());
  }
}

}  // namespace kv::logx
