#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/hostenv/environment.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/sys/host_info.h"
#include "internal/platform/sys/registry.h"

namespace kv::hostenv {

// What the environment needs of one physical drive of the machine's disk listing.
struct PhysicalDisk {
  int Number = 0;          // the storage device number
  std::uint64_t Size = 0;  // bytes
  std::string BusName;     // the bus name, empty for an unknown bus
  std::string Vendor;      // identity strings, trimmed; empty when unknown
  std::string Product;
};

// The machine's physical-disk listing, in the listing's own order. A failed
// listing leaves the environment without disks. Implementations are thread-safe.
class DiskLister {
 public:
  virtual ~DiskLister() = default;
  virtual Result<std::vector<PhysicalDisk>> ListPhysicalDisks() = 0;
};

// A listing of the physical drives that `io` opens (\\.\PhysicalDrive0 to 63), with
// each drive's number, size, bus name and identity; fails as the drive listing does
// (no drive at all answers). `io` must outlive the lister.
std::unique_ptr<DiskLister> NewDeviceDiskLister(platform::DeviceIo& io);

// The listing Capture() uses by default: NewDeviceDiskLister over the process's
// device layer.
DiskLister& DefaultDiskLister();

// Where Capture reads the facts.
struct CaptureSources {
  platform::HostInfo& host = platform::LocalHostInfo();
  platform::Registry& registry = platform::LocalRegistry();
  DiskLister& disks = DefaultDiskLister();
};

// Gathers the facts of this PC: the physical DNS host name, the BIOS maker and
// model, the Windows product, version and build, the firmware type, the Secure
// Boot state, the TPM state and the physical disks. Reads only; never fails: a
// fact that cannot be read is left empty, "Unknown" or unset. Each registry key is
// opened read-only (KEY_QUERY_VALUE, native view) and closed before the next one.
// Blocks while the disks are listed.
Environment Capture();
Environment Capture(const CaptureSources& sources);

}  // namespace kv::hostenv
