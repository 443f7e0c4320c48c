#include "internal/appdata/paths.h"

#include <cstdlib>
#include <vector>

namespace kv::appdata {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(dir + "/" + name);
}

Paths Resolve() {
  std::string root = Getenv(kDataDirEnv);
  if (root.empty()) {
    std::string program_data = Getenv("ProgramData");
    root = program_data.empty() ? std::string(kDefaultDataDir)
                                : JoinPath(program_data, "Kelvora");
  }
  Paths p;
  p.Root = root;
  p.Logs = JoinPath(root, "logs");
  p.Settings = JoinPath(root, "settings.json");
  p.Secret = JoinPath(root, "secret_default.blob");
  p.MasterKey = JoinPath(root, "master.key");
  p.MachineID = JoinPath(root, "machine_id");
  p.RestorePending = JoinPath(root, "restore_pending");
  p.SchedulerAddr = JoinPath(root, "scheduler.addr");
  p.LastBackupAt = JoinPath(root, "last_backup_at");
  return p;
}

Result<> Paths::Ensure() const { return Ensure(platform::LocalFileSystem()); }

Result<> Paths::Ensure(platform::FileSystem& fs) const { return fs.MakeFolders(Logs, 0700); }

}  // namespace kv::appdata
