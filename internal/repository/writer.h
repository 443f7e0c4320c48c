#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/wipe.h"
#include "internal/objectstore/store.h"
#include "internal/repository/backup_metrics.h"
#include "internal/repository/backup_progress.h"
#include "internal/repository/backup_targets.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/disk_layout_record.h"
#include "internal/repository/mapped_source.h"

namespace kv::repository {

// The parent generation's partition-image rows by image path.
using ParentFileIndex = std::map<std::string, FileEntry>;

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
  // Time of the catalog rows; null: the system clock.
  Clock* clock = nullptr;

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
