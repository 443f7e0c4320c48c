/*
 * Builds an absolute path below a root from separate names, working on text alone apart from
 * asking for the working directory. The root is made absolute and cleaned first, each name is
 * checked before it is appended, and the cleaned result is compared with the root once more.
 */
#include "internal/retention/safe_path.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/native_file.h"

namespace kv::retention {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `c` is its own last path element on every system a repository is
// reached from: no separator of either kind, no NUL, no drive prefix.
bool IsPlainComponent(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  // The explicit length keeps the NUL in the searched set; a view of the bare literal would end
  // before it.
  if (c.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (c.size() >= 2 && IsAsciiLetter(c[0]) && c[1] == ':') return false;
  return true;
}

Result<std::string> AbsolutePath(const std::string& root) {
  if (!root.empty() && root.front() == '/') return CleanNativePath(root);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error::FromErrno(errno, "getcwd");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return CleanNativePath(cwd + "/" + root);
}

}  // namespace

Result<std::string> safeRepositoryChild(const std::string& root,
                                        const std::vector<std::string_view>& components) {
  KV_ASSIGN_OR_RETURN(const std::string base, AbsolutePath(root));
  std::string joined = base;
  for (std::string_view c : components) {
    if (!IsPlainComponent(c)) return ErrUnsafePathComponent;
    joined += '/';
    joined += c;
  }
  joined = CleanNativePath(joined);
  if (components.empty()) return joined;
  // The trailing slash ends the comparison at a name boundary: "/repo2/x" does not start with
  // "/repo/". A base of "/" already has it, and "//" would refuse "/objects".
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) {
    return ErrUnsafePath;
  }
  return joined;
}

}  // namespace kv::retention
