/*
 * Walks a folder tree depth first and lets a visitor steer it. WalkTree examines the root and
 * hands it to Walk, which calls the visitor, lists the folder and recurses into each child. A
 * failed lstat or listing is passed to the visitor, and an error the visitor returns travels back
 * up through the recursion.
 */
#include "internal/retention/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/native_file.h"

namespace kv::retention {
namespace {

std::string LastElement(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<WalkEntry> Examine(std::string path, std::string name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat " + path);
  WalkEntry e;
  e.Path = std::move(path);
  e.Name = std::move(name);
  e.IsFolder = S_ISDIR(st.st_mode);
  e.Size = static_cast<std::int64_t>(st.st_size);
  e.ModifiedAt = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return e;
}

// The names in the folder, sorted. O_NOFOLLOW keeps a folder that was swapped
// for a link since it was examined from being entered.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + dir);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because closing the descriptor may change errno. A failed fdopendir leaves the
    // descriptor with the caller; after a successful one, closedir closes it.
    const int err = errno;
    UniqueFd owned(fd);
    return Error::FromErrno(err, "open " + dir);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Error::FromErrno(err, "read folder " + dir);
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<> Walk(const WalkEntry& entry, const WalkVisitor& visit) {
  KV_ASSIGN_OR_RETURN(const WalkStep step, visit(entry, nullptr));
  if (!entry.IsFolder || step == WalkStep::kSkipFolder) return {};
  // The listing is complete and its folder closed before a child is visited, so deep trees do not
  // pile up open descriptors.
  auto names = ListNames(entry.Path);
  if (!names) {
    // The returned step is dropped: with no names there is nothing to descend into, and the walk
    // goes on with the next sibling.
    KV_TRY(visit(entry, &names.error()));
    return {};
  }
  for (const std::string& name : *names) {
    std::string path = entry.Path + "/" + name;
    auto child = Examine(path, name);
    if (!child) {
      WalkEntry bad;
      bad.Path = std::move(path);
      bad.Name = name;
      KV_TRY(visit(bad, &child.error()));
      continue;
    }
    KV_TRY(Walk(*child, visit));
  }
  return {};
}

}  // namespace

Result<> WalkTree(const std::string& root, const WalkVisitor& visit) {
  auto entry = Examine(root, LastElement(root));
  if (!entry) {
    WalkEntry bad;
    bad.Path = root;
    bad.Name = LastElement(root);
    KV_TRY(visit(bad, &entry.error()));
    return {};
  }
  return Walk(*entry, visit);
}

}  // namespace kv::retention
