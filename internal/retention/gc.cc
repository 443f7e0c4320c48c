#include "internal/retention/gc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/repository/generation.h"
#include "internal/repository/info.h"
#include "internal/repository/lease.h"
#include "internal/repository/tree.h"
#include "internal/retention/safe_path.h"
#include "internal/retention/tree_walk.h"

namespace kv::retention {
namespace {

using LiveSet = std::unordered_set<std::string>;

constexpr std::string_view kObjectExtension = ".obj";

Error MachineLocked(const std::string& machine_id) {
  return Error(ErrMachineLocked, "PC " + machine_id + " が解錠されていません");
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether something is at `path`; the not-exist error answers false, any other
// failure to examine it is returned.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::FromErrno(errno, "lstat " + path);
}

// Adds the objects of every visible generation of `machine_id` to `live`, in the
// same pass that decides which generations are visible. The listings treat a
// commit marker or tombstone that cannot be examined as absent; reading on that
// is harmless, collecting on it is not, since an unseen marker would drop a
// committed generation's objects. So here every such doubt, and every
// generation with a marker whose manifest or catalog cannot be read (even one
// that a second look calls missing), stops the collection before anything is
// removed. A machine folder whose name is not one plain component would list
// no generations at all, so it stops the collection as well.
Result<> AddLiveObjects(const std::string& root, const std::string& machine_id,
                        const repository::Reader& given, const GcOptions& options, LiveSet& live) {
  repository::Reader reader = given;
  reader.Root = root;
  KV_TRY_CTX(safeRepositoryChild(
                 root, {repository::kMachinesDir, machine_id, repository::kGenerationsDir}),
             "machine " + Quote(machine_id));
  const auto exists = [&options](const std::string& path) {
    return options.Examine ? options.Examine(path) : Exists(path);
  };
  auto folders = repository::listFolderNames(repository::GenerationsDir(root, machine_id));
  if (!folders) {
    if (IsNotFound(folders.error())) return {};
    return folders.error();
  }
  for (const std::string& name : *folders) {
    if (EndsWith(name, repository::kBuildingSuffix)) continue;
    const std::string folder = repository::GenerationDir(root, machine_id, name);
    KV_ASSIGN_OR_RETURN(const bool committed, exists(repository::CompleteMarkerPath(folder)));
    if (!committed) continue;
    KV_ASSIGN_OR_RETURN(const bool deleted, exists(repository::TombstonePath(folder)));
    if (deleted) continue;
    KV_ASSIGN_OR_RETURN(const std::vector<repository::FileEntry> rows,
                        reader.Files(machine_id, name), "generation " + Quote(name));
    for (const repository::FileEntry& row : rows) {
      if (!row.ObjectID.empty()) live.insert(AsciiLower(row.ObjectID));
      for (const repository::ChunkRef& chunk : row.Chunks) live.insert(AsciiLower(chunk.ObjectID));
    }
  }
  return {};
}

// Walks `dir` removing every file for which `remove` answers true, adding each
// removal to `result`. Entries that vanished before they were examined are passed
// over; any other walk error and every failed removal end the walk with it. The
// root itself is never removed: a repository folder that is a link to storage
// elsewhere is left as it is, with what it points to.
Result<> RemoveFiles(const std::string& dir, const std::function<bool(const WalkEntry&)>& remove,
                     GcResult& result) {
  return WalkTree(dir, [&](const WalkEntry& e, const Error* err) -> Result<WalkStep> {
    if (err != nullptr) {
      if (IsNotFound(*err)) return WalkStep::kContinue;
      return *err;
    }
    if (e.Path == dir) return e.IsFolder ? WalkStep::kContinue : WalkStep::kSkipFolder;
    if (e.IsFolder || !remove(e)) return WalkStep::kContinue;
    if (::unlink(e.Path.c_str()) != 0) return Error::FromErrno(errno, "remove " + e.Path);
    ++result.Files;
    result.Bytes += e.Size;
    return WalkStep::kContinue;
  });
}

GcResult Fail(GcResult result, Error err) {
  result.Status = std::move(err);
  return result;
}

}  // namespace

Result<int> GCDisposableTemp(const std::string& root) {
  KV_ASSIGN_OR_RETURN(repository::Lease lease, repository::AcquireMaintenanceLease(root));
  int removed = 0;
  (void)WalkTree(repository::MachinesDir(root),
                 [&](const WalkEntry& e, const Error* err) -> Result<WalkStep> {
                   if (err != nullptr || !e.IsFolder) return WalkStep::kContinue;
                   if (!EndsWith(e.Name, repository::kBuildingSuffix)) return WalkStep::kContinue;
                   std::error_code ec;
                   std::filesystem::remove_all(e.Path, ec);
                   if (!ec) ++removed;
                   return WalkStep::kSkipFolder;
                 });
  lease.Release();
  return removed;
}

bool repositoryHasObjects(const std::string& root) {
  auto objects = safeRepositoryChild(root, {repository::kObjectsDir});
  if (!objects) return false;
  bool found = false;
  // A sentinel of our own stops the walk at the first file.
  static constexpr Sentinel kFound{"found"};
  (void)WalkTree(*objects, [&](const WalkEntry& e, const Error* err) -> Result<WalkStep> {
    if (err != nullptr || e.IsFolder) return WalkStep::kContinue;
    found = true;
    return Error(kFound);
  });
  return found;
}

GcResult GCUnusedWithReaders(const std::string& root, const MachineReaders* readers,
                             const GcOptions& options) {
  if (auto info = repository::LoadInfo(root); !info) return Fail({}, info.error());
  auto lease = repository::AcquireMaintenanceLease(root);
  if (!lease) return Fail({}, lease.error());
  auto machines = repository::Reader{root, {}, {}}.Machines();
  if (!machines) return Fail({}, machines.error());
  auto listed = Exists(repository::MachinesDir(root));
  if (!listed) return Fail({}, listed.error());
  if (!*listed) return Fail({}, ErrNoMachineList);
  if (!machines->empty()) {
    if (readers == nullptr || readers->empty()) return Fail({}, ErrAllMachinesMustBeUnlocked);
    for (const std::string& m : *machines) {
      if (!readers->contains(m)) return Fail({}, MachineLocked(m));
    }
    return gcUnused(root, readers, options);
  }
  if (repositoryHasObjects(root)) return Fail({}, ErrNoMachineCatalog);
  return gcUnused(root, nullptr, options);
}

GcResult gcUnused(const std::string& root, const MachineReaders* readers,
                  const GcOptions& options) {
  GcResult result;
  const repository::Reader keyless{root, {}, {}};
  auto machines = keyless.Machines();
  if (!machines) return Fail(result, machines.error());
  LiveSet live;
  for (const std::string& m : *machines) {
    const repository::Reader* reader = &keyless;
    if (readers != nullptr) {
      auto it = readers->find(m);
      if (it == readers->end()) return Fail(result, MachineLocked(m));
      reader = &it->second;
    }
    if (auto added = AddLiveObjects(root, m, *reader, options, live); !added) {
      return Fail(result, added.error());
    }
  }

  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  const Time newest_removable = clock.Now() - options.MinTempAge;
  for (std::string_view name : {repository::kTempDir, repository::kProbeDir}) {
    auto dir = safeRepositoryChild(root, {name});
    if (!dir) return Fail(result, dir.error());
    auto walked = RemoveFiles(
        *dir,
        [&](const WalkEntry& e) {
          return options.MinTempAge <= std::chrono::nanoseconds(0) ||
                 e.ModifiedAt <= newest_removable;
        },
        result);
    if (!walked && !IsNotFound(walked.error())) return Fail(result, walked.error());
  }

  auto objects = safeRepositoryChild(root, {repository::kObjectsDir});
  if (!objects) return Fail(result, objects.error());
  auto swept = RemoveFiles(
      *objects,
      [&](const WalkEntry& e) {
        if (!EndsWith(e.Name, kObjectExtension)) return true;
        const std::string_view stem =
            std::string_view(e.Name).substr(0, e.Name.size() - kObjectExtension.size());
        return !live.contains(AsciiLower(stem));
      },
      result);
  if (!swept && !IsNotFound(swept.error())) return Fail(result, swept.error());
  return result;
}

}  // namespace kv::retention
