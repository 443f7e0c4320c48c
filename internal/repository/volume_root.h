#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/repository/disk_layout_record.h"

// The volume-root rules shared by the backup run and the backup service's job, how
// the system root of a run is found, and the effective disaster-recovery facts of a
// manifest.
namespace kv::repository {

// A backup source without a volume name. The error's text is this text, ": " and
// the cleaned path.
inline constexpr Sentinel ErrSourceNotVolume{
    "バックアップ元はボリューム単位 (例: C:\\) で指定してください"};
// A backup source below a volume's root. The error's text is this text, ": " and the
// cleaned path.
inline constexpr Sentinel ErrSourceNotVolumeRoot{"バックアップ元はボリューム直下のみ選択できます"};

// `path` trimmed of white space and cleaned lexically as a Windows path; a volume
// root (c:, c:., C:\) becomes the upper-case drive letter, a colon and "\".
// Anything else is the cleaned path.
std::string cleanVolumePath(const std::string& path);

// Accepts the root of a drive-letter volume in any of the forms cleanVolumePath
// turns into one (c:, C:\, " c:\ "). Fails with ErrSourceNotVolume for a path
// without a volume name and ErrSourceNotVolumeRoot for any other path (C:\Users).
Result<> ValidateVolumeRoot(const std::string& path);

// What the system-root rules read of the running PC.
struct SystemRootSources {
  // The value of an environment variable, or empty when it is not set.
  std::function<std::string(const std::string& name)> getenv;
  // True when the Windows path names an existing folder.
  std::function<bool(const std::string& path)> is_folder;
};

// The process environment, and folders through the machine's drive letters.
SystemRootSources LocalSystemRootSources();

// The running system's volume root (C:\) from SystemDrive, else from the volume
// name of SystemRoot; empty when neither gives one.
std::string systemVolumeRoot(const SystemRootSources& sources = LocalSystemRootSources());

// The first of `roots` that is a volume root holding a folder named Windows, as
// its cleaned volume root; empty when there is none.
std::string InferSystemRootFromSources(const std::vector<std::string>& roots,
                                       const SystemRootSources& sources = LocalSystemRootSources());

// The system root of a run over `roots`: the inferred root when the running
// system's root is unknown, the running system's root when both name the same
// volume, otherwise none (empty). Only the first source with a Windows folder is
// considered.
std::string disasterRecoverySystemRoot(const std::vector<std::string>& roots,
                                       const SystemRootSources& sources = LocalSystemRootSources());

// The disaster-recovery facts of a manifest, evaluated on the calling PC: the
// stored block when there is one; else, when the disk layout has an MBR disk with a
// partition lettered as the run's system root, an "unsupported-mbr" block for that
// disk; else an "exact-gpt" block for the first source root that holds a Windows
// folder; else none. Without a system root for the run, the MBR rule does not
// apply.
std::optional<DisasterRecoveryMetadata> EffectiveDisasterRecovery(
    const std::optional<DisasterRecoveryMetadata>& block,
    const std::optional<DiskLayoutMetadata>& layout, const std::vector<std::string>& source_roots,
    const SystemRootSources& sources = LocalSystemRootSources());

}  // namespace kv::repository
