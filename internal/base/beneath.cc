/*
 * Opens files and creates folders below a root without following links on the way. Each step opens
 * one component relative to the descriptor of the folder before it, so renaming or swapping a
 * folder already passed cannot redirect the rest of the walk. SplitRel refuses unsuitable paths
 * before anything is opened, and OpenAt does the opening for all three public functions.
 */
#include "internal/base/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kv {
namespace {

// The components of `rel`, or nothing when one is empty, "." or "..".
bool SplitRel(std::string_view rel, std::vector<std::string>& out) {
  std::size_t pos = 0;
  // The loop also runs when pos equals the size, which catches a trailing slash: for "a/" the
  // second round starts at 2, finds an empty part and refuses the path. An empty `rel` and a
  // leading slash fail the same way.
  while (pos <= rel.size()) {
    std::size_t next = rel.find('/', pos);
    if (next == std::string_view::npos) next = rel.size();
    std::string_view part = rel.substr(pos, next - pos);
    if (part.empty() || part == "." || part == "..") return false;
    out.emplace_back(part);
    pos = next + 1;
  }
  return !out.empty();
}

int OpenAt(int dir, const char* name, int flags, int mode = 0) {
  int fd;
  // A signal can interrupt the open before it completes; that is no real failure, so it is tried
  // again.
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder `root` joined with the first `count` components.
std::string Joined(const std::string& root, const std::vector<std::string>& parts,
                   std::size_t count) {
  std::string out = root;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

}  // namespace

Result<UniqueFd> OpenFileBeneath(const std::string& root, std::string_view rel, int flags,
                                 int mode) {
  std::vector<std::string> parts;
  const std::string whole = root + "/" + std::string(rel);
  if (!SplitRel(rel, parts)) return Error::FromErrno(EINVAL, "open " + whole);
  // Without O_NOFOLLOW here, the root itself may be a link.
  UniqueFd dir(OpenAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return Error::FromErrno(errno, "open " + whole);
  // Stops before the last component, which is the file: "a/b/c" walks "a" and "b", and a single
  // name skips the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(OpenAt(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!next.valid()) return Error::FromErrno(errno, "open " + whole);
    dir = std::move(next);
  }
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is dropped again.
  UniqueFd fd(OpenAt(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + whole);
  struct stat st;
  // The check uses the open descriptor and not the name, so it judges the very file that is
  // returned.
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + whole);
  if (!S_ISREG(st.st_mode)) return Error("open " + whole + ": not a regular file");
  // A caller that asked for O_NONBLOCK keeps it. F_SETFL ignores the access mode and creation
  // flags, so the caller's flags can be passed whole.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::FromErrno(errno, "open " + whole);
  }
  return fd;
}

Result<UniqueFd> OpenFolderAt(int dir, const std::string& name, bool create, int mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error::FromErrno(EINVAL);
  }
  bool made = false;
  if (create) {
    made = ::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode)) == 0;
    // EEXIST is accepted whatever the entry is; the open below decides whether it is a folder.
    if (!made && errno != EEXIST) return Error::FromErrno(errno);
  }
  UniqueFd folder(OpenAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!folder.valid()) {
    // The value is saved because fstatat may overwrite errno.
    int err = errno;
    struct stat st;
    // Systems differ in the error for a link opened with both flags, so the entry itself is
    // examined to tell a link from another non-folder.
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return Error::FromErrno(err);
  }
  // The umask can only narrow mkdir's mode; this never widens it.
  if (made && ::fchmod(folder.get(), static_cast<mode_t>(mode)) != 0) {
    return Error::FromErrno(errno);
  }
  return folder;
}

Result<> MakeDirsBeneath(const std::string& root, std::string_view rel, int mode) {
  std::vector<std::string> parts;
  if (!SplitRel(rel, parts))
    return Error::FromErrno(EINVAL, "mkdir " + root + "/" + std::string(rel));
  UniqueFd dir(OpenAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY));
  // Only a missing root is created; after any other error the walk does not start.
  if (!dir.valid() && errno == ENOENT) {
    KV_TRY(MakeDirs(root, mode));
    dir = UniqueFd(OpenAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY));
  }
  if (!dir.valid()) return Error::FromErrno(errno, "open " + root);
  // Folders made before a failure stay. If "b" fails in "a/b/c", "a" remains and the error names
  // the path up to "b".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    const bool made = ::mkdirat(dir.get(), name, static_cast<mode_t>(mode)) == 0;
    if (!made && errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir " + Joined(root, parts, i + 1));
    }
    UniqueFd next(OpenAt(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!next.valid()) {
      // A link is reported like any other entry that is no folder, unlike in OpenFolderAt, which
      // keeps ELOOP.
      const int err = errno == ELOOP ? ENOTDIR : errno;
      return Error::FromErrno(err, "mkdir " + Joined(root, parts, i + 1));
    }
    // The umask can only narrow mkdir's mode; this never widens it.
    if (made && ::fchmod(next.get(), static_cast<mode_t>(mode)) != 0) {
      return Error::FromErrno(errno, "chmod " + Joined(root, parts, i + 1));
    }
    dir = std::move(next);
  }
  return {};
}

}  // namespace kv
