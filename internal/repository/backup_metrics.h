#pragma once

#include <chrono>
#include <cstdint>

namespace kv::repository {

// The stage times and counts of one backup run. A plain record: one run fills it
// from one thread, without synchronization. The fields are in the order in which
// the service logs them ("elapsed_ms" to "files_unchanged").
struct BackupMetrics {
  // The whole run, from the start of BackupSources to its return.
  std::chrono::nanoseconds Elapsed{0};
  // Counting the targets.
  std::chrono::nanoseconds Counting{0};
  // Reading blocks from partitions.
  std::chrono::nanoseconds Reading{0};
  // Computing object IDs.
  std::chrono::nanoseconds Hashing{0};
  // Checking whether objects exist already.
  std::chrono::nanoseconds ExistingCheck{0};
  // Building encrypted objects (compression and sealing).
  std::chrono::nanoseconds Compressing{0};
  // Publishing objects.
  std::chrono::nanoseconds Writing{0};
  // Committing the catalog transaction.
  std::chrono::nanoseconds Metadata{0};
  // Objects written.
  std::int64_t ObjectsNew = 0;
  // Blocks whose object existed already.
  std::int64_t ObjectsReused = 0;
  // Partition images whose chunk list equals the parent generation's.
  std::int64_t FilesUnchanged = 0;

  bool operator==(const BackupMetrics&) const = default;
};

}  // namespace kv::repository
