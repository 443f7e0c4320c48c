/*
 * Decides which backup sources are whole volumes and which of them holds Windows, and from that
 * derives the disaster recovery block. Paths pass through cleanVolumePath first, so that later
 * comparisons see one spelling of a drive root. Environment and folder lookups go through
 * SystemRootSources, which lets callers replace the local machine's answers.
 */
#include "internal/repository/volume_root.h"

#include <cstdlib>
#include <string_view>

#include "internal/base/unicode.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/fs/file_system.h"
#include "internal/winpath/path.h"

namespace kv::repository {
namespace {

// The volume root of volume name `v`: cleanVolumePath(v + "\").
std::string RootOfVolume(std::string_view v) { return cleanVolumePath(std::string(v) + "\\"); }

}  // namespace

// Brings the spellings of a drive root to one form: "c:", "c:." and "c:\" all become "C:\". A path
// below the root, such as "c:\data", keeps the case that Clean gave it.
std::string cleanVolumePath(const std::string& path) {
  const std::string c = winpath::Clean(TrimSpace(path));
  if ((c.size() == 2 && c[1] == ':') || (c.size() == 3 && c[1] == ':' && c[2] == '.')) {
    return AsciiUpper(c.substr(0, 2)) + "\\";
  }
  const std::string_view v = winpath::VolumeName(c);
  if (!v.empty() && EqualFold(c, std::string(v) + "\\")) {
    return AsciiUpper(v.substr(0, 2)) + "\\";
  }
  return c;
}

// Two different failures: a path without a volume name is no volume, while "C:\data" has the
// volume "C:" but isn't equal to its root "C:\". Both messages end with the cleaned path, not the
// caller's spelling.
Result<> ValidateVolumeRoot(const std::string& path) {
  const std::string p = cleanVolumePath(path);
  const std::string_view v = winpath::VolumeName(p);
  if (v.empty()) return Error(ErrSourceNotVolume, std::string(ErrSourceNotVolume.text) + ": " + p);
  if (EqualFold(p, RootOfVolume(v))) return {};
  return Error(ErrSourceNotVolumeRoot, std::string(ErrSourceNotVolumeRoot.text) + ": " + p);
}

SystemRootSources LocalSystemRootSources() {
  SystemRootSources s;
  s.getenv = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    // An unset variable reads as empty, since building a std::string from a null pointer is
    // undefined.
    return v == nullptr ? "" : v;
  };
  s.is_folder = [](const std::string& path) {
    auto native = platform::NativePath(path);
    // A path that can't be converted counts as no folder, and so does one whose attributes can't
    // be read.
    if (!native) return false;
    auto attributes = platform::LocalFileSystem().GetAttributes(*native);
    return attributes.has_value() && (*attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  return s;
}

std::string systemVolumeRoot(const SystemRootSources& sources) {
  std::string value(TrimSpace(sources.getenv("SystemDrive")));
  // Falls back to the volume of SystemRoot: "C:\Windows" gives "C:".
  if (value.empty()) value = std::string(winpath::VolumeName(sources.getenv("SystemRoot")));
  if (value.empty()) return "";
  return cleanVolumePath(value + "\\");
}

// The first match in list order wins. With "D:\data" and "c:", the first is skipped because it
// isn't a volume root; the second is returned as "C:\" if "C:\Windows" is a folder.
std::string InferSystemRootFromSources(const std::vector<std::string>& roots,
                                       const SystemRootSources& sources) {
  for (const std::string& root : roots) {
    const std::string c = cleanVolumePath(root);
    const std::string v = AsciiUpper(winpath::VolumeName(c));
    if (v.empty()) continue;
    const std::string volume_root = RootOfVolume(v);
    if (!EqualFold(c, volume_root)) continue;
    if (sources.is_folder(volume_root + "Windows")) return volume_root;
  }
  return "";
}

// Accepts the inferred root only if it lies on the running system's volume. If the environment
// names no system volume, there is nothing to compare with and the inferred root stands.
std::string disasterRecoverySystemRoot(const std::vector<std::string>& roots,
                                       const SystemRootSources& sources) {
  const std::string r = InferSystemRootFromSources(roots, sources);
  if (r.empty()) return "";
  const std::string system = systemVolumeRoot(sources);
  if (system.empty()) return r;
  if (EqualFold(winpath::VolumeName(r), winpath::VolumeName(system))) return system;
  return "";
}

// A stored block wins unchanged. Next comes an MBR disk that holds the system volume, and last the
// GPT default.
std::optional<DisasterRecoveryMetadata> EffectiveDisasterRecovery(
    const std::optional<DisasterRecoveryMetadata>& block,
    const std::optional<DiskLayoutMetadata>& layout, const std::vector<std::string>& source_roots,
    const SystemRootSources& sources) {
  if (block) return block;
  if (layout) {
    const std::string root = disasterRecoverySystemRoot(source_roots, sources);
    // A view into `root`, which has to stay alive and unchanged through the loops.
    const std::string_view volume = winpath::VolumeName(root);
    // Without a system root every unlettered partition would match the empty
    // volume name and yield a block without a root; the MBR rule needs a root.
    if (!volume.empty()) {
      for (const DiskLayoutRecord& disk : layout->Disks) {
        if (!EqualFold(disk.PartitionStyle, "mbr")) continue;
        for (const PartitionLayoutRecord& p : disk.Partitions) {
          // `volume` has the form "C:", so DriveLetter matches only with its colon; case doesn't
          // matter.
          if (!EqualFold(p.DriveLetter, volume)) continue;
          DisasterRecoveryMetadata inferred;
          inferred.Version = 1;
          inferred.SystemRoot = root;
          inferred.Layout = kLayoutUnsupportedMBR;
          inferred.TargetDisk = disk.Number;
          return inferred;
        }
      }
    }
  }
  // Reached without a layout or when no MBR partition matched. The root is inferred from the
  // sources alone here, without the comparison against the running system's volume.
  const std::string r = InferSystemRootFromSources(source_roots, sources);
  if (r.empty()) return std::nullopt;
  DisasterRecoveryMetadata inferred;
  inferred.Version = 1;
  inferred.SystemRoot = r;
  inferred.Layout = kLayoutExactGPT;
  return inferred;
}

}  // namespace kv::repository
