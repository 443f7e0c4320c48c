#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/wmi/wmi.h"

// Shadow copies of source volumes through the WMI class Win32_ShadowCopy in the
// namespace root\cimv2, so that a backup reads each volume frozen at one instant.
namespace kv::vss {

inline constexpr Sentinel ErrNotLocalVolume{"VSS source must be on a local Windows volume"};
inline constexpr Sentinel ErrEmptyShadowID{"shadow ID が空です"};

// One shadow copy, owned by whoever created it: Close deletes it from the system,
// and a snapshot that was never closed deletes it quietly when it goes away. Moving
// hands the ownership on; the moved-from snapshot is empty. Not thread-safe.
class Snapshot {
 public:
  // An empty snapshot, which closes without doing anything.
  Snapshot() = default;
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // Deletes the shadow copy (Win32_ShadowCopy.ID="<ID>") and returns WMI's error. A
  // snapshot with an empty ID closes without doing anything. The ID stays, so a
  // second Close asks WMI again (and reports its refusal); after a failed Close the
  // shadow copy stays on the system.
  Result<> Close();

  // The shadow copy's ID as WMI reports it, surrounding blanks trimmed.
  std::string ID;
  // Its device object (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7), trailing
  // backslashes removed.
  std::string DevicePath;
  // The absolute, cleaned form of the path the snapshot was made for.
  std::string SourcePath;
  // Where SourcePath lies inside the copy: DevicePath, a backslash and the path
  // relative to the volume root (nothing after the backslash for the root itself).
  std::string ReadPath;

 private:
  friend Result<Snapshot> Create(std::string_view, platform::Com&,
                                 const platform::MachineDescription&);
  platform::Com* com_ = nullptr;
  bool closed_ = false;
};

// Creates a shadow copy of the volume that holds `source_path` and places the path
// in it. The path is made absolute (an empty path is the current folder; a relative
// path or a bare drive resolves against the current folder of its drive) and
// cleaned; its volume (drive, or the server and share of a UNC path) followed by a
// backslash is passed to Win32_ShadowCopy.Create as "Volume", in the letter case
// given. Errors: the full-path error unchanged; ErrNotLocalVolume for a path
// without a volume; WMI's errors unchanged; "Win32_ShadowCopy.Create failed:
// ReturnValue=N" for a refusal; ErrEmptyShadowID; "shadow device が見つかりません: ID"
// when neither the method's output, the instance's DeviceObject nor a query names
// the device (that shadow copy then stays on the system). Blocks until WMI answers.
// `com` must outlive the snapshot, which deletes its copy through it.
Result<Snapshot> Create(std::string_view source_path, platform::Com& com,
                        const platform::MachineDescription& machine);

// Create through the process's WMI and machine description.
Result<Snapshot> Create(std::string_view source_path);

}  // namespace kv::vss
