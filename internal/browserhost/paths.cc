// Where the browser and the profile folders are found.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/browserhost/browserhost.h"
#include "internal/browserhost/browserhost_internal.h"
#include "internal/platform/core/win32.h"

namespace kv::browserhost {
namespace {

// An unset variable and a blank one both give an empty string, so callers need a single test for
// "not given".
std::string TrimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(TrimSpace(value)) : std::string();
}

// Cleaning removes the doubled slash when dir ends in one: "/data/" and "BrowserProfiles" give
// /data/BrowserProfiles.
std::string Join(const std::string& dir, const std::string& name) {
  return CleanNativePath(dir + "/" + name);
}

// Links are followed, so a link to a program counts as a file, while one that leads nowhere or to
// a folder does not.
bool IsFileNotFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> RunningProgram() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::FromErrno(errno, "find the running program");
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// The pointers refer to objects that the Host does not own. The effective user id decides as_root,
// since that is the identity the browser would run under.
Host DefaultHost() {
  Host host;
  host.processes = &platform::LocalProcesses();
  host.windows = &platform::LocalWindowsUi();
  host.random = &SecureRandom();
  host.as_root = geteuid() == 0;
  const char* path = std::getenv("PATH");
  host.search_path = path ? path : "";
  host.program_path = RunningProgram;
  return host;
}

// The first variable that is not blank wins. The folder in the temporary directory carries the
// user id because that place is often shared, and two users must not meet in one profile root.
std::string DefaultProfileRoot() {
  if (std::string data = TrimmedEnv("KELVORA_DATA_DIR"); !data.empty()) {
    return Join(data, "BrowserProfiles");
  }
  if (std::string local = TrimmedEnv("LOCALAPPDATA"); !local.empty()) {
    return Join(local, "Kelvora/BrowserProfiles");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string temp = tmp && tmp[0] != '\0' ? tmp : "/tmp";
  return Join(temp, "Kelvora-BrowserProfiles-" + std::to_string(geteuid()));
}

Result<std::string> ResolveExecutable(const std::string& base) {
  return ResolveExecutable(base, DefaultHost());
}

// A blank base means the folder of the running program; if that cannot be found, its error is
// returned and no search takes place. Otherwise the folder under base is tried before search_path.
Result<std::string> ResolveExecutable(const std::string& base, const Host& host) {
  std::string dir = base;
  if (TrimSpace(base).empty()) {
    auto program = host.program_path ? host.program_path() : RunningProgram();
    if (!program) return program.error();
    dir = ParentDir(*program);
  }
  const std::string folder = Join(dir, "Browser/Supermium");
  // The order is the preference: with both chrome.exe and supermium.exe present, chrome.exe is
  // returned. A folder of that name is passed over.
  for (const char* name : {"chrome.exe", "supermium.exe", "chrome"}) {
    std::string candidate = folder + "/" + name;
    if (IsFileNotFolder(candidate)) return candidate;
  }
  std::string_view search = host.search_path;
  // Cuts one entry off the front each round. Without a colon the rest is the last entry, and
  // search becomes empty to end the loop.
  while (!search.empty()) {
    auto colon = search.find(':');
    std::string_view entry = search.substr(0, colon);
    search = colon == std::string_view::npos ? std::string_view() : search.substr(colon + 1);
    // An empty or relative entry would depend on the current directory. From "rel::/usr/bin" just
    // /usr/bin is searched.
    if (entry.empty() || entry[0] != '/') continue;
    std::string candidate = Join(std::string(entry), "chromium");
    if (IsFileNotFolder(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error("Supermium Portable が見つかりません: " + folder);
}

Result<std::vector<std::string>> Arguments(const std::string& url, const std::string& profile,
                                           const std::vector<std::string>& extra, bool no_sandbox) {
  if (!url.starts_with("http://127.0.0.1:")) {
    return Error("Supermium UI URL must use IPv4 loopback");
  }
  if (TrimSpace(profile).empty()) return Error("Supermium profile directory is required");
  std::vector<std::string> args = {
      "--app=" + url,
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-sync",
  };
  if (no_sandbox) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

namespace internal {

Result<> EnsurePrivateFolder(const std::string& dir) {
  KV_TRY(MakeDirs(dir, 0700));
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link and report on its target.
  if (lstat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + dir);
  std::string why;
  // chmod follows links, so the link, type and owner checks must come before it. A folder of one's
  // own with mode 0755 has 055 left after the mask and is narrowed to 0700; if that works, why
  // stays empty and the call succeeds.
  if (S_ISLNK(st.st_mode)) {
    why = "a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a folder";
  } else if (st.st_uid != geteuid()) {
    why = "owned by uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return Error::FromErrno(errno, "chmod " + dir);
  }
  if (why.empty()) return {};
  return Error("profile folder is not private: " + dir + ": " + why);
}

std::string SafeName(const std::string& name) {
  std::string out(TrimSpace(name));
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  }
  // These names would point at the parent folder or the folder above it instead of a new one.
  // Trimming comes first, so " .. " also becomes "app", while "..." is an ordinary name and is
  // kept.
  if (out.empty() || out == "." || out == "..") return "app";
  return out;
}

Result<std::string> WindowsPathOf(const std::string& path,
                                  const platform::MachineDescription& machine) {
  const std::string clean = CleanNativePath(path);
  const platform::DriveLetter* best = nullptr;
  std::string best_root;
  // A root holds the path if it equals it or is followed by a slash, so /mnt/d does not hold
  // /mnt/dx/y. With C at / and D at /mnt/d, both hold /mnt/d/x and the longer root wins. Of two
  // equally long roots the first is kept.
  for (const platform::DriveLetter& letter : machine.letters) {
    std::string root = letter.root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool holds = root == "/"
                     ? clean.starts_with("/")
                     : clean == root || (clean.starts_with(root) && clean[root.size()] == '/');
    if (holds && (!best || root.size() > best_root.size())) {
      best = &letter;
      best_root = root;
    }
  }
  if (!best) return platform::Win32Error(platform::ERROR_PATH_NOT_FOUND);
  // For D at /mnt/d, the path /mnt/d/x/y leaves /x/y; without its first slash and with the others
  // turned it becomes D:\x\y. The root itself gives D:\.
  std::string rest = best_root == "/" ? clean.substr(1) : clean.substr(best_root.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  return std::string(1, best->letter) + ":\\" + rest;
}

// Builds a line that the Windows argument rules split back into the same argv.
std::string ArgvToCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    if (i == 0) {
      // The program ends at the next quote; backslashes in it are plain.
      line += '"' + arg + '"';
      continue;
    }
    // An empty argument must be quoted or it would vanish between the blanks.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    // Backslashes are held back because their meaning depends on what follows. Before a quote they
    // are doubled and one more is added for the quote: one backslash and a quote become three
    // backslashes and a quote. Before other characters they are copied as they are.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
    // escape that quote.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace internal
}  // namespace kv::browserhost
