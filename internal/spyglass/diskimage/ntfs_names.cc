/*
 * Chooses the name an NTFS entry is listed under and merges its streams into one folder flag, size
 * and time. ntfsEntryName tries the index entry's own long name first and turns to ntfsLongName
 * for the names in the file record. The chosen name is then an input to ntfsEntryMetadata, which
 * looks for the stream carrying it to find the size.
 */
#include "internal/spyglass/diskimage/ntfs_names.h"

#include "internal/base/unicode.h"
#include "internal/spyglass/diskimage/path_names.h"

namespace kv::spyglass::diskimage {
namespace {

bool IsLongSpace(std::uint8_t ns) {
  return ns == static_cast<std::uint8_t>(NameSpace::kPosix) ||
         ns == static_cast<std::uint8_t>(NameSpace::kWin32) ||
         ns == static_cast<std::uint8_t>(NameSpace::kDosWin32);
}

}  // namespace

std::string ntfsLongName(const std::vector<FileName>& names, std::uint64_t parent_ref) {
  const std::uint64_t parent = parent_ref & kNtfsRefMask;
  auto same_parent = [&](const FileName& fn) {
    return parent == 0 || (fn.parent_ref & kNtfsRefMask) == parent;
  };
  std::string any_parent;
  std::string dos;
  for (const FileName& fn : names) {
    const std::string name = trimName(fn.name);
    if (name.empty()) continue;
    if (IsLongSpace(fn.name_space)) {
      if (same_parent(fn)) return name;
      // Only remembered, since a later name may still lie under the wanted parent.
      if (any_parent.empty()) any_parent = name;
    } else if (fn.name_space == static_cast<std::uint8_t>(NameSpace::kDos) && dos.empty() &&
               same_parent(fn)) {
      dos = name;
    }
  }
  return any_parent.empty() ? dos : any_parent;
}

std::string ntfsEntryName(const FileName& index_name, const std::vector<FileName>& record_names) {
  const std::string own = trimName(index_name.name);
  if (IsLongSpace(index_name.name_space) && !own.empty()) return own;
  std::string name = ntfsLongName(record_names, index_name.parent_ref);
  return name.empty() ? own : name;
}

EntryMetadata ntfsEntryMetadata(const std::string& name, const std::vector<StreamInfo>& streams) {
  EntryMetadata m;
  bool have_time = false;
  bool matched = false;
  std::int64_t largest = 0;
  for (const StreamInfo& s : streams) {
    if (s.is_dir) m.is_dir = true;
    // have_time lets the first stream set the time even if it is no later than the default one.
    if (!have_time || s.modified_at > m.modified_at) m.modified_at = s.modified_at;
    have_time = true;
    if (s.is_dir || s.name.find(':') != std::string::npos) continue;
    if (EqualFold(s.name, name)) {
      m.size = s.size;
      matched = true;
    }
    if (s.size > largest) largest = s.size;
  }
  // Tests the flag and not the size, so an empty stream with the right name keeps 0 even beside
  // larger ones.
  if (!matched) m.size = largest;
  return m;
}

}  // namespace kv::spyglass::diskimage
