#pragma once

// The choice of an NTFS entry's name and of its folder flag, size and time.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/spyglass/diskimage/ntfs_index.h"

namespace kv::spyglass::diskimage {

// One data stream of a file record as the NTFS reader reports it: the unnamed
// stream under the file's name, a named one as "name:stream", and a folder as a
// record with the folder flag.
struct StreamInfo {
  std::string name;
  std::int64_t size = 0;
  bool is_dir = false;
  Time modified_at;
};

// A long name of the record's own `names` for an index entry whose parent is
// `parent_ref`: the first non-empty POSIX, Win32 or DOS+Win32 name under that
// parent (any parent when `parent_ref` is 0), else the first such name under any
// parent, else the first DOS name under that parent; empty when none.
std::string ntfsLongName(const std::vector<FileName>& names, std::uint64_t parent_ref);

// The name an index entry is listed under: its own name when that is a long one,
// else ntfsLongName of the record's names, else its own name anyway.
std::string ntfsEntryName(const FileName& index_name, const std::vector<FileName>& record_names);

struct EntryMetadata {
  bool is_dir = false;
  std::int64_t size = 0;
  Time modified_at;
};

// Folder when any stream is one; the latest time; the size of the last stream
// named `name` (ignoring case) among the unnamed streams of files, else the
// largest of them, else 0.
EntryMetadata ntfsEntryMetadata(const std::string& name, const std::vector<StreamInfo>& streams);

}  // namespace kv::spyglass::diskimage
