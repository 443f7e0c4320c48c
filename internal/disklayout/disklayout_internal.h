#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/disklayout/disklayout.h"

// Details of the package that its tests reach.
namespace kv::disklayout::internal {

// Where a lettered volume starts: its disk and the offset of its first extent.
struct VolumeKey {
  int disk = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const VolumeKey&) const = default;
};

// What Windows reports of a lettered volume.
struct VolumeMeta {
  std::string letter;  // "C:"
  std::string fs;
  std::string label;
  bool operator==(const VolumeMeta&) const = default;
};

// The lettered volumes A: to Z: by where they start; a later letter with the same
// start replaces an earlier one. A volume whose information cannot be read has an
// empty label and file system.
std::map<VolumeKey, VolumeMeta> IndexVolumes(const Sources& sources);

// A GPT type GUID trimmed of white space, then of braces at either end, upper-cased.
std::string NormalizeGUID(std::string_view guid);

// The role of a partition; the first rule that applies decides: the published GPT
// types, the GPT name on GPT disks, the MBR type on MBR and raw disks, then the
// file system and the drive letter.
std::string ClassifyPartition(std::string_view style, std::string_view type_guid,
                              std::string_view gpt_name, std::string_view file_system,
                              std::uint32_t mbr_type, std::string_view drive_letter);

// A shadow-copy device path in the form CreateFileW opens: trailing backslashes
// removed, "\\?\GLOBALROOT" put before "\Device\HarddiskVolumeShadowCopy...", and
// "\\.\GLOBALROOT\..." turned into "\\?\GLOBALROOT\...".
std::string NormalizeShadowDevicePath(std::string_view path);

// The "HarddiskVolumeShadowCopy<n>" tail of `path` in its own case, or empty.
std::string ShadowCopyName(std::string_view path);

// The device paths OpenVolumeDevice tries for `path`, in order, without empties and
// without repeats (compared without regard to case).
std::vector<std::string> VolumeOpenCandidates(std::string_view path);

}  // namespace kv::disklayout::internal
