#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/hostenv/capture.h"
#include "internal/objectstore/store.h"
#include "internal/platform/wmi/wmi.h"
#include "internal/repository/backup_metrics.h"
#include "internal/repository/backup_progress.h"
#include "internal/repository/backup_targets.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/disk_layout_record.h"
#include "internal/repository/manifest.h"
#include "internal/repository/mapped_source.h"
#include "internal/repository/volume_root.h"

namespace kv::repository {

// Refusals of BackupSources' arguments.
inline constexpr Sentinel ErrKeysRequired{
    "repository object key and machine metadata key are required"};
inline constexpr Sentinel ErrInvalidBackupKind{"invalid backup kind"};
inline constexpr Sentinel ErrMachineIDRequired{"machine id is required"};
// A machine ID that is not one plain path component (isMachineIDComponent): its
// generation would land outside the machine's folder, where no reader finds it.
inline constexpr Sentinel ErrInvalidMachineID{"invalid machine id"};
inline constexpr Sentinel ErrSourceRequired{"at least one backup source is required"};
inline constexpr Sentinel ErrLogicalRootRequired{"logical source root is required"};

// The parent generation's partition-image rows by image path.
using ParentFileIndex = std::map<std::string, FileEntry>;

// What a backup run gives back. Status is the run's error, or success once the
// generation is committed. Manifest is the sealed manifest of the committed
// generation; after a failure it holds everything gathered up to the failure
// when the run got as far as creating the catalog, and is empty (all fields
// zero) when it failed before.
struct BackupResult {
  repository::Manifest Manifest;
  Result<> Status;
};

// One backup run of this PC into one repository, as its caller (the service's job
// or the command-line tool) sets it up. Move-only: the keys are zeroed when the
// writer goes away. Used from one thread; the callbacks are called on it.
struct Writer {
  // The repository root folder (native path).
  std::string Root;
  // This PC's machine ID, one plain path component.
  std::string MachineID;
  // The repository's 32-byte object key and this machine's 32-byte metadata key.
  SecretBytes ObjectKey;
  SecretBytes MetadataKey;
  // Progress reports; answering false cancels the run. Absent: always continue.
  std::function<bool(const BackupProgress&)> Progress;
  // Source items that could not be saved (path, reason). Partition imaging never
  // skips an item, so no run calls it.
  std::function<void(const std::string& path, const std::string& reason)> SkipReport;
  // Receives the run's figures when the run returns.
  std::function<void(const BackupMetrics&)> Performance;
  // Also image the non-Windows partitions without a drive letter on the disks that
  // hold source volumes.
  bool IncludeNonWindows = false;
  // A requested stop cancels the run at its next report, as a false answer does.
  std::stop_token Stop;
  // The machine's disks, volumes and shadow copies; null members mean the
  // process-wide ones.
  TargetPlatform Platform;
  // Time of the generation ID, the manifest, the commit marker and the catalog
  // rows; null: the system clock.
  Clock* clock = nullptr;
  // The UUIDs of generation IDs and the nonces of the sealed manifest; null: the
  // system's secure source.
  RandomSource* random = nullptr;
  // Where the run reads the BitLocker states (COM and WMI), the host facts and
  // the host name (Host.host), and the system root (environment and Windows
  // folders). Null: the process-wide ones.
  platform::Com* Com = nullptr;
  const hostenv::CaptureSources* Host = nullptr;
  const SystemRootSources* SystemRoots = nullptr;

  // Performs one backup run into Root and commits one generation: opens or
  // creates the repository, takes the shared activity lease for the whole run,
  // checks the keys, `backup_kind` (empty means "base"; else exactly "base" or
  // "incremental"), the machine ID (one plain path component) and `sources`, writes the cleaned
  // logical and read roots back into `sources`, counts the partitions to image, makes the
  // generation folder, rewrites the machine's hostname file, gathers the
  // disaster-recovery block, BitLocker states, host facts and disk layout into
  // the manifest, images the partitions into the object store and the catalog
  // (reusing the rows of `parent_generation_id` when it can be read, else with a
  // warning), flushes the catalog, writes the sealed manifest and last the
  // commit marker. Reports "counting", "preparing", the imaging reports and
  // "idle"; a false answer (or a requested Stop) before "idle" cancels the run
  // with contextCancelled. Performance receives the metrics on every return,
  // after the catalog is closed and the lease released.
  //
  // Errors, unwrapped: those of Init and AcquireBackupLease; "repository object
  // key and machine metadata key are required"; "invalid backup kind"; "machine
  // id is required"; "invalid machine id"; "at least one backup source is required"; "logical
  // source root is required"; ValidateVolumeRoot's; "VSS read root is required for <root>"; those
  // of counting, of making the generation folder, of the catalog, of imaging, of the commit, of
  // flushing, sealing and writing the manifest and of the marker. A failed run leaves its
  // generation folder without a marker, which every listing skips. Disk layout, boot-record and
  // parent-index failures are warnings in the manifest; a hostname file that cannot be written is
  // ignored.
  BackupResult BackupSources(std::vector<MappedSource>& sources, std::string_view backup_kind,
                             const std::string& parent_generation_id) const;

  // The object store of the run: Root and ObjectKey (copied), with the writer's
  // clock and random source.
  objectstore::Store objectStore() const;

  // Calls Progress with `progress` and returns its answer; true without Progress.
  bool report(const BackupProgress& progress) const;

  // Images the partitions that countBlockBackupTargets chose for the same
  // `source_roots`, `system_root` and IncludeNonWindows, each image path once, in
  // selection order: the source volumes through their shadow copies (the device
  // of the mapped source's ReadRoot; on NTFS only the used clusters), then the
  // partitions without a drive letter straight from their physical drive. Each
  // image's row goes into `inserter`, its path into the matching partition record
  // of `layout` (when not null), and `metrics` collects the writer's figures. A
  // row of `parent` (when not null) of kind "partition_image" under the same image
  // path is the parent row of the unchanged check. Reports {"backing_up", step,
  // display name, done_count, total_count, done_bytes + progress inside the
  // partition, total_bytes} as each partition moves on; `done_count` and
  // `done_bytes` grow as partitions finish.
  //
  // Errors: "enumerate disks: <cause>"; "バックアップ元はボリューム単位で指定して
  // ください: <root>" for a source without a drive letter; "volume X: partition not
  // found"; "VSS snapshot missing for X:"; "open VSS volume X: (<read root>):
  // <cause>"; "system partition not found for <system root>"; contextCancelled;
  // the errors of opening a partition, of writePartitionImage and of Insert,
  // unchanged. The first failure ends the run; images inserted before it stay in
  // the (uncommitted) catalog. Every reader is closed before the next is opened.
  Result<> backupBlockTargets(const objectstore::Store& store, FileInserter& inserter,
                              const std::vector<MappedSource>& sources,
                              const std::vector<std::string>& source_roots,
                              const std::string& system_root, const ParentFileIndex* parent,
                              DiskLayoutMetadata* layout, BackupMetrics& metrics,
                              std::int64_t& done_count, std::uint64_t& done_bytes,
                              std::int64_t total_count, std::uint64_t total_bytes) const;
};

}  // namespace kv::repository
