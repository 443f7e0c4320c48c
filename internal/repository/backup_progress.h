#pragma once

#include <cstdint>
#include <string>

namespace kv::repository {

// Phases of a backup run.
inline constexpr char kPhaseCounting[] = "counting";
inline constexpr char kPhaseBackingUp[] = "backing_up";
inline constexpr char kPhaseIdle[] = "idle";

// Steps within the "backing_up" phase; the last four are the stages a block of a
// partition image passes.
inline constexpr char kStepPreparing[] = "preparing";
inline constexpr char kStepReading[] = "reading";
inline constexpr char kStepScanning[] = "scanning";
inline constexpr char kStepHashing[] = "hashing";
inline constexpr char kStepCompressing[] = "compressing";
inline constexpr char kStepWriting[] = "writing";

// One progress report of a backup run.
struct BackupProgress {
  // kPhaseCounting, kPhaseBackingUp or kPhaseIdle.
  std::string Phase;
  // Empty or one of the kStep texts.
  std::string Step;
  // A message, or the display name of the partition being imaged.
  std::string Current;
  // Partitions finished, and partitions to image (from counting).
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  // Bytes of the finished partitions plus the progress inside the current one, and
  // the total size of the partitions to image (from counting).
  std::uint64_t BytesDone = 0;
  std::uint64_t BytesTotal = 0;

  bool operator==(const BackupProgress&) const = default;
};

}  // namespace kv::repository
