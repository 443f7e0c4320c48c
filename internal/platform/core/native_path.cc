/*
 * Translates file paths between Windows form and Linux form by working on the text. NativePath
 * picks a branch by prefix (drive, share or shadow copy); the drive and share branches clean the
 * rest with Components and append it to a root folder with Join. Drive roots come from the machine
 * description handed in, share roots from a process-wide, mutex-guarded table, so a share has to
 * go through RegisterShare before a path on it resolves. WindowsPathFromNative goes the other way,
 * and GetFullPathName relies on it to see the working folder as a Windows path.
 */
#include "internal/platform/core/native_path.h"

#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

std::mutex& SharesMutex() {
  // Allocated once and not deleted, like the map below, so code that still runs during process
  // exit finds both alive.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Key "server\share" in ASCII lower case -> mount point. Guarded by SharesMutex().
std::map<std::string, std::string>& Shares() {
  static auto* shares = new std::map<std::string, std::string>();
  return *shares;
}

bool ForbiddenInName(unsigned char c) {
  // The unsigned parameter matters: as a signed char, a UTF-8 byte such as 0xE3 would be negative
  // and count as a control character.
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
         c == '*';
}

// Splits `rest` on '\' and resolves "." and "..".
Result<std::vector<std::string>> Components(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // With <= an empty `rest` or a trailing '\' gives one last empty part, which is skipped; pos
  // then becomes size + 1 and ends the loop.
  while (pos <= rest.size()) {
    std::size_t end = rest.find('\\', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    // Checked before a later ".." can drop the part, so "a?\..\b" fails although "a?" would not be
    // in the result.
    for (char c : part) {
      if (ForbiddenInName(static_cast<unsigned char>(c))) return Win32Error(ERROR_INVALID_NAME);
    }
    out.emplace_back(part);
  }
  return out;
}

std::string Join(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const std::string& p : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

// Splits "server\share[\rest]" into the share key and the rest.
std::optional<std::pair<std::string, std::string_view>> SplitUnc(std::string_view s) {
  std::size_t slash = s.find('\\');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::size_t end = s.find('\\', slash + 1);
  std::string_view share =
      s.substr(slash + 1, end == std::string_view::npos ? std::string_view::npos : end - slash - 1);
  if (share.empty()) return std::nullopt;
  std::string key = AsciiLower(s.substr(0, slash)) + "\\" + AsciiLower(share);
  // `rest` keeps its leading '\', which Components skips as an empty part: "NAS\Backup\dir" gives
  // the key "nas\backup" and the rest "\dir". It is a view into `s`, so the caller's string must
  // outlive it.
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  return std::make_pair(std::move(key), rest);
}

Result<std::string> UncPath(std::string_view s) {
  auto split = SplitUnc(s);
  if (!split) return Win32Error(ERROR_BAD_NETPATH);
  std::string mount;
  {
    std::lock_guard lock(SharesMutex());
    auto it = Shares().find(split->first);
    if (it == Shares().end()) return Win32Error(ERROR_BAD_NETPATH);
    // Copied while the lock is held, because another thread may replace or erase the entry as soon
    // as it is released.
    mount = it->second;
  }
  KV_ASSIGN_OR_RETURN(auto parts, Components(split->second));
  return Join(mount, parts);
}

Result<std::string> DrivePath(std::string_view s, const MachineDescription& machine) {
  // Callers have checked IsDrive, so s[0] and s[1] exist. A third character other than '\' means a
  // drive-relative path, which needs a current folder to resolve.
  if (s.size() > 2 && s[2] != '\\') return Win32Error(ERROR_PATH_NOT_FOUND);
  const DriveLetter* letter = machine.FindLetter(s[0]);
  if (!letter) return Win32Error(ERROR_PATH_NOT_FOUND);
  KV_ASSIGN_OR_RETURN(auto parts, Components(s.substr(2)));
  return Join(letter->root, parts);
}

bool IsDrive(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

constexpr std::string_view kShadowDevice = "globalroot\\device\\harddiskvolumeshadowcopy";

// "GLOBALROOT\Device\HarddiskVolumeShadowCopyN" (after "\\?\"): the copy's file in the
// shadow folder.
Result<std::string> ShadowDevicePath(std::string_view s, const MachineDescription& machine) {
  std::string_view rest = s.substr(kShadowDevice.size());
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return Win32Error(ERROR_PATH_NOT_FOUND);
  // Digits alone may follow, which also turns away a path below the copy such as "3\Users".
  for (char c : rest) {
    if (c < '0' || c > '9') return Win32Error(ERROR_PATH_NOT_FOUND);
  }
  return machine.shadow_folder + "/HarddiskVolumeShadowCopy" + std::string(rest);
}

// The working folder as a Windows path, or empty when no drive letter holds it.
std::string CurrentFolder(const MachineDescription& machine) {
  char buf[4096];
  // A working folder that does not fit the buffer makes getcwd fail and is reported like one that
  // no letter holds.
  if (!::getcwd(buf, sizeof buf)) return std::string();
  auto path = WindowsPathFromNative(buf, machine);
  return path ? *path : std::string();
}

std::string JoinFull(std::string base, std::string_view rest) {
  if (rest.empty()) return base;
  // `base` must not be empty. "D:\" and "D:\work" both take "x" with a single separator: "D:\x",
  // "D:\work\x".
  if (base.back() != '\\') base += '\\';
  return base + std::string(rest);
}

}  // namespace

Result<std::string> NativePath(std::string_view windows_path, const MachineDescription& machine) {
  std::string path(windows_path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string_view s = path;
  // A C call would stop at the NUL and open a different, shorter path.
  if (s.find('\0') != std::string_view::npos) return Win32Error(ERROR_INVALID_NAME);
  // This prefix and "\\.\" must be tested before the plain "\\", or '?' and '.' would be read as
  // server names.
  if (s.starts_with("\\\\?\\")) {
    s.remove_prefix(4);
    if (s.size() >= 4 && AsciiLower(s.substr(0, 4)) == "unc\\") return UncPath(s.substr(4));
    if (IsDrive(s)) return DrivePath(s, machine);
    if (AsciiLower(s.substr(0, kShadowDevice.size())) == kShadowDevice) {
      return ShadowDevicePath(s, machine);
    }
    return Win32Error(ERROR_PATH_NOT_FOUND);
  }
  if (s.starts_with("\\\\.\\")) return Win32Error(ERROR_PATH_NOT_FOUND);
  if (s.starts_with("\\\\")) return UncPath(s.substr(2));
  if (IsDrive(s)) return DrivePath(s, machine);
  return Win32Error(ERROR_PATH_NOT_FOUND);
}

Result<std::string> WindowsPathFromNative(std::string_view native_path,
                                          const MachineDescription& machine) {
  if (native_path.empty() || native_path.front() != '/' ||
      native_path.find('\0') != std::string_view::npos) {
    return Win32Error(ERROR_PATH_NOT_FOUND);
  }
  std::string path = CleanNativePath(std::string(native_path));
  const DriveLetter* best = nullptr;
  std::string_view best_root;
  for (const DriveLetter& l : machine.letters) {
    std::string_view root = l.root;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    // The '/' after the root is required so that a root /mnt/data does not claim /mnt/database.
    bool holds = root == "/" || path == root ||
                 (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
    if (holds && (!best || root.size() > best_root.size())) {
      best = &l;
      best_root = root;
    }
  }
  if (!best) return Win32Error(ERROR_PATH_NOT_FOUND);
  std::string rest = best_root == "/" ? path.substr(1) : path.substr(best_root.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  return std::string(1, best->letter) + ":\\" + rest;
}

Result<std::string> NativePath(std::string_view windows_path) {
  KV_ASSIGN_OR_RETURN(const MachineDescription* machine, CurrentMachine());
  return NativePath(windows_path, *machine);
}

Result<std::string> GetFullPathName(std::string_view windows_path,
                                    const MachineDescription& machine) {
  if (windows_path.empty()) return Win32Error(ERROR_INVALID_NAME);
  std::string path(windows_path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string_view s = path;
  if (s.starts_with("\\\\")) return path;
  if (IsDrive(s) && s.size() > 2 && s[2] == '\\') return path;
  std::string cwd = CurrentFolder(machine);
  if (IsDrive(s)) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    // With the current folder D:\work, "d:x" gives "D:\work\x"; with it on C: the result is
    // "d:\x", the letter staying as typed.
    if (!cwd.empty() && cwd[0] == letter) return JoinFull(cwd, s.substr(2));
    return JoinFull(std::string(1, s[0]) + ":\\", s.substr(2));
  }
  if (cwd.empty()) return Win32Error(ERROR_PATH_NOT_FOUND);
  if (s.starts_with("\\")) return cwd.substr(0, 2) + path;
  return JoinFull(cwd, s);
}

Result<std::string> GetFullPathName(std::string_view windows_path) {
  KV_ASSIGN_OR_RETURN(const MachineDescription* machine, CurrentMachine());
  return GetFullPathName(windows_path, *machine);
}

Result<> RegisterShare(std::string_view unc_root, std::string mount_point) {
  std::string root(unc_root);
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  while (root.size() > 2 && root.back() == '\\') root.pop_back();
  if (!std::string_view(root).starts_with("\\\\")) return Win32Error(ERROR_BAD_NETPATH);
  auto split = SplitUnc(std::string_view(root).substr(2));
  // Only a share root can be registered: "\\srv\a\b" leaves the rest "\b" and fails, while the
  // trailing '\' of "\\srv\a\" was removed above.
  if (!split || !split->second.empty()) return Win32Error(ERROR_BAD_NETPATH);
  if (mount_point.empty() || mount_point.front() != '/') {
    return Win32Error(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lock(SharesMutex());
  Shares()[split->first] = std::move(mount_point);
  return {};
}

void UnregisterShare(std::string_view unc_root) {
  std::string root(unc_root);
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  while (root.size() > 2 && root.back() == '\\') root.pop_back();
  if (!std::string_view(root).starts_with("\\\\")) return;
  // The same normalization as in RegisterShare, so "//NAS/Backup/" finds the entry stored under
  // "nas\backup".
  auto split = SplitUnc(std::string_view(root).substr(2));
  if (!split) return;
  std::lock_guard lock(SharesMutex());
  Shares().erase(split->first);
}

std::vector<std::string> RegisteredShareFolders() {
  std::lock_guard lock(SharesMutex());
  std::vector<std::string> out;
  for (const auto& [key, folder] : Shares()) out.push_back(folder);
  return out;
}

bool ResolvesToDevice(std::string_view name) {
  (void)name;
  return false;
}

}  // namespace kv::platform
