#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/repository/reader.h"

namespace kv::retention {

// The repository has no machines folder, so nothing tells which objects are used.
inline constexpr Sentinel ErrNoMachineList{"PC一覧が無いため未使用オブジェクトは削除しません"};
// Machines exist but no reader was given for any of them.
inline constexpr Sentinel ErrAllMachinesMustBeUnlocked{"暗号化GCには全PCの解錠が必要です"};
// One machine has no reader; the error's text is "PC <machine ID> が解錠されていません".
inline constexpr Sentinel ErrMachineLocked{"PC %s が解錠されていません"};
// No machine exists, yet objects do: they are not taken for unused.
inline constexpr Sentinel ErrNoMachineCatalog{
    "PCカタログが無いため未使用オブジェクトは削除しません"};

// The reader of each machine, keyed by the machine's folder name under machines/
// (compared exactly). Each reader opens that machine's generations with its
// metadata key; its Root is ignored in favour of the repository being collected.
using MachineReaders = std::map<std::string, repository::Reader>;

struct GcOptions {
  // The clock against which the age of files in temp/ and .tmp/ is measured;
  // null: the system clock.
  Clock* clock = nullptr;
  // Files in temp/ and .tmp/ whose modification time is later than now minus
  // this are kept (so is a file dated in the future). The default, zero, empties
  // both folders whatever the files' times.
  std::chrono::nanoseconds MinTempAge{0};
  // How the collection examines a generation's commit marker and tombstone: true
  // when it exists, an error when it cannot be examined (which stops the
  // collection). Null: lstat, where only a missing path answers false.
  std::function<Result<bool>(const std::string& path)> Examine;
};

// What a collection removed, and how it ended. The counts are those of the files
// removed before the end, also when Status is an error.
struct GcResult {
  // Files removed.
  std::int64_t Files = 0;
  // The sum of their sizes as the walk saw them before removal.
  std::int64_t Bytes = 0;
  Result<> Status;
};

// Removes, under the exclusive activity lease, every folder below machines/ whose
// name ends in ".building", with everything in it (links inside are removed, not
// followed), and returns how many were removed. Such a folder is not descended
// into; files with that suffix are left alone. Entries that cannot be examined
// and failed removals are passed over. A missing machines folder gives 0. Only
// the lease's errors are returned (the busy one is ErrRepositoryBusy), and then
// nothing is removed.
Result<int> GCDisposableTemp(const std::string& root);

// Removes every object that no visible generation (committed, not deleted) of
// any machine refers to, and the files of temp/ and .tmp/ that are old enough
// (GcOptions), all under the exclusive activity lease held for the whole run.
// Folders stay. Every refusal is decided before the first file is removed, in
// this order: LoadInfo's error; the lease's error (ErrRepositoryBusy when held);
// the machine listing's error; a missing machines folder (ErrNoMachineList) or
// another failure to examine it. With machines: `readers` null or empty
// (ErrAllMachinesMustBeUnlocked), or the first machine in ascending order without
// a reader (ErrMachineLocked). Without machines: any file under objects/
// (ErrNoMachineCatalog). Then the errors of gcUnused.
GcResult GCUnusedWithReaders(const std::string& root, const MachineReaders* readers,
                             const GcOptions& options = {});

// The collection itself, without the lease and the checks above. It first builds
// the live set: for every machine in ascending order, with the reader given for
// it (none given for it: ErrMachineLocked) or, when `readers` is null, a keyless
// reader, every committed, not deleted generation, and every object ID of every
// row and chunk of its catalog, lower-cased. Visibility and the live set come
// from one pass over the generation folders. A machine folder whose name is not
// one plain path component (ErrUnsafePathComponent, wrapped with the quoted
// name), a generation whose commit marker or tombstone cannot be examined, and a
// committed generation whose manifest or catalog cannot be read ("generation
// \"ID\": cause", also when the lookup no longer finds it) fail the call before
// anything is removed. Then it removes the old enough files of
// temp/ and then .tmp/ and, under objects/, every file other than
// "<live ID>.obj" (the name compared without regard to case, the extension
// exactly). Entries that vanish during the walk are passed over; a file that
// vanishes before its removal ends the walk of temp/ or .tmp/, and ends the
// collection with success under objects/. Any other walk or removal error is
// returned with the counts so far.
GcResult gcUnused(const std::string& root, const MachineReaders* readers,
                  const GcOptions& options = {});

// Whether any entry that is not a folder (a link counts) exists below objects/.
// An objects folder that cannot be named safely, or entries that cannot be
// examined, answer as if empty.
bool repositoryHasObjects(const std::string& root);

}  // namespace kv::retention
