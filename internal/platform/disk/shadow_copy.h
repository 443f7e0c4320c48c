#pragma once

#include <string>
#include <string_view>

// What the callers of shadow copies may ask of the Linux stand-in beyond WMI.
namespace kv::platform {

// How the shadow copy whose device path is `device_path`
// (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN) was made: "in-place" (the
// volume's image read where it is, under a read lease), "reflink", "copy" or
// "device" (an unmounted block device read directly). Empty when the copy or its
// record cannot be found.
std::string ShadowCopyMethod(std::string_view device_path);

// Removes the shadow copies of the machine's shadow folder whose owning process is
// gone (a run that was killed). Returns how many were removed; failures leave a
// copy for the next sweep and are not reported.
int RemoveAbandonedShadowCopies();

}  // namespace kv::platform
