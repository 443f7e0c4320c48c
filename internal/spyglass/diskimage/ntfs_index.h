#pragma once

// The on-disk structures of NTFS folder indexes ($I30) and file names, parsed
// from untrusted bytes: every length and offset is checked against its buffer.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kv::spyglass::diskimage {

inline constexpr std::uint64_t kNtfsRefMask = 0x0000FFFFFFFFFFFFULL;
inline constexpr std::uint32_t kNtfsAttrHidden = 0x02;
inline constexpr std::uint32_t kNtfsAttrSystem = 0x04;
// Index nodes are followed at most this deep; real trees have a handful of levels.
inline constexpr int kNtfsMaxIndexDepth = 32;

enum class NameSpace : std::uint8_t { kPosix = 0, kWin32 = 1, kDos = 2, kDosWin32 = 3 };

// A $FILE_NAME value: the parent folder's reference, the file attribute flags
// and the name (UTF-8).
struct FileName {
  std::uint64_t parent_ref = 0;
  std::uint32_t flags = 0;
  std::uint8_t name_space = 0;
  std::string name;
};

// One index entry that names a file: the referenced file record and its key.
struct IndexEntry {
  std::uint64_t file_ref = 0;
  FileName file_name;
};

// Parses a $FILE_NAME attribute value (the key of an $I30 index entry).
Result<FileName> ParseFileName(ByteView value);

// Applies the update-sequence fixups of a multi-sector record ("FILE" or "INDX")
// in place: each 512-byte sector's last two bytes must hold the sequence number
// and get their saved value back. ErrCorrupt otherwise.
Result<> ApplyFixups(std::span<std::uint8_t> record);

// One entry of an index node as stored: a key unless it is the last entry, and a
// child node's VCN when it has one.
struct NodeEntry {
  bool has_child = false;
  std::uint64_t child_vcn = 0;
  bool last = false;
  IndexEntry entry;  // Set unless `last`.
};

// Parses the entries of an index node starting at its index header inside
// `block` (`header_offset` bytes in). Stops at the entry flagged last.
Result<std::vector<NodeEntry>> ParseIndexNode(ByteView block, std::size_t header_offset);

// The $INDEX_ROOT value of a folder: its index record size and root node.
struct IndexRoot {
  std::uint32_t indexed_type = 0;
  std::uint32_t record_size = 0;
  std::vector<NodeEntry> entries;
};
Result<IndexRoot> ParseIndexRoot(ByteView value);

// Reads the index record at `vcn` of the folder's $INDEX_ALLOCATION into a
// buffer of the record size (raw, before fixups).
using IndexRecordReader = std::function<Result<Bytes>(std::uint64_t vcn)>;

// Walks the index in order (the B+-tree's key order) from its root, calling
// `visit` for each entry; `visit` returns false to stop the walk. A node visited
// twice, a tree deeper than kNtfsMaxIndexDepth or a child without
// $INDEX_ALLOCATION ends the walk with ErrCorrupt.
Result<> WalkIndex(const IndexRoot& root, const IndexRecordReader& read_record,
                   const std::function<bool(const IndexEntry&)>& visit);

// Checks an INDX record read for `vcn` (fixups applied in place) and parses its node.
Result<std::vector<NodeEntry>> ParseIndexRecord(std::span<std::uint8_t> record, std::uint64_t vcn);

}  // namespace kv::spyglass::diskimage
