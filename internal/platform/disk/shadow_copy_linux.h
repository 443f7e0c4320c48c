#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

// The Linux side of shadow copies that cost no copy: a volume image (or a
// partition of one) that no process holds open for writing is read in place,
// under a read lease (fcntl F_SETLEASE F_RDLCK) taken when the copy is made. A
// process that opens the image for writing breaks the lease: the snapshot is then
// marked invalid before the lease is given up (so before that writer can write),
// and every read of the snapshot from then on fails. The lease belongs to the
// process that made the snapshot, so only that process reads it in place.
//
// Also the owner records that let a later process remove the shadow copies of a
// process that is gone.
namespace kv::platform::shadow_internal {

// One in-place snapshot of this process.
class InPlace {
 public:
  virtual ~InPlace() = default;
  // The image and the volume's bytes in it.
  virtual const std::string& source() const = 0;
  virtual std::uint64_t offset() const = 0;
  virtual std::uint64_t length() const = 0;
  // True once a writer has opened the image; reads must fail from then on.
  virtual bool broken() const = 0;
};

// Takes a read lease on the image `source` and registers the snapshot under
// `shadow_path` (the native path of the shadow copy's device). Fails with
// ERROR_SHARING_VIOLATION when a process holds the image open for writing, and with
// ERROR_NOT_SUPPORTED when the file system or the caller's rights allow no lease.
Result<> TakeInPlace(const std::string& shadow_path, const std::string& source,
                     std::uint64_t offset, std::uint64_t length);

// The in-place snapshot registered under `shadow_path` in this process, or null.
std::shared_ptr<const InPlace> FindInPlace(std::string_view shadow_path);

// Gives up the lease and forgets the snapshot (nothing when there is none).
void DropInPlace(std::string_view shadow_path);

// The error of a read of a snapshot whose image was opened for writing.
Error BrokenSnapshotError(std::string_view shadow_path);

// This process as an owner record: "<pid> <start time in clock ticks since boot>".
std::string OwnerRecord();

// How reserving a shadow copy's name by its owner record went.
enum class Reservation { kReserved, kTaken, kNoSpace };

// Creates `owner` holding this process's owner record, complete or not at all: the
// record is written under a private name in `folder` and linked into place without
// replacing. kTaken when `owner` exists already.
Result<Reservation> ReserveOwner(const std::string& folder, const std::string& owner);

// True when the process that `record` names still runs (the same process, not a
// later one with the same pid). A record that does not parse counts as alive.
bool OwnerAlive(std::string_view record);

// Removes the files of every shadow copy in `folder` whose owner record names a
// process that is gone, and of this process's copies that are no longer
// registered, and the private files of reservations whose process is gone.
// Returns the number of copies removed. Errors are ignored: a copy
// that cannot be removed stays for the next sweep.
int RemoveAbandoned(const std::string& folder);

}  // namespace kv::platform::shadow_internal
