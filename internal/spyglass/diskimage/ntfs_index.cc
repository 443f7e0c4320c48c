/*
 * Decodes NTFS folder indexes from raw bytes and walks them in key order. ParseIndexRoot handles
 * the root stored in the folder's record, and ParseIndexRecord handles nodes read by VCN; both
 * hand their entries to ParseIndexNode, which decodes each key with ParseFileName. WalkIndex
 * starts at the root's parsed entries and fetches child nodes through the caller's reader as it
 * reaches them.
 */
#include "internal/spyglass/diskimage/ntfs_index.h"

#include <unordered_set>

#include "internal/base/unicode.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {
namespace {

Error Corrupt(const std::string& what) { return Error(ErrCorrupt, "corrupt NTFS " + what); }

// Builds the little-endian value from the highest byte down. It does no bounds check, so callers
// must already know that `at + 8` lies within `b`.
std::uint64_t GetLE64At(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

Result<FileName> ParseFileName(ByteView value) {
  if (value.size() < 0x42) return Corrupt("file name: too short");
  FileName fn;
  fn.parent_ref = GetLE64At(value, 0);
  fn.flags = GetLE32(value.data() + 0x38);
  const std::size_t chars = value[0x40];
  fn.name_space = value[0x41];
  // The length byte counts UTF-16 units, not bytes: a 9-unit name needs 0x42 + 18 = 84 bytes. As
  // it is at most 255, the sum cannot overflow.
  if (0x42 + 2 * chars > value.size()) return Corrupt("file name: name exceeds its attribute");
  std::u16string name(chars, u'\0');
  for (std::size_t i = 0; i < chars; ++i) name[i] = GetLE16(value.data() + 0x42 + 2 * i);
  fn.name = FromUtf16(name);
  return fn;
}

Result<> ApplyFixups(std::span<std::uint8_t> record) {
  if (record.size() < 8 || record.size() % 512 != 0) return Corrupt("record: bad size");
  const std::size_t usa_ofs = GetLE16(record.data() + 4);
  const std::size_t usa_count = GetLE16(record.data() + 6);
  const std::size_t sectors = record.size() / 512;
  // The array holds the sequence number plus one saved word per sector, so a 4096-byte record
  // needs a count of 9.
  if (usa_count != sectors + 1 || usa_ofs + 2 * usa_count > record.size() || usa_ofs < 8 ||
      usa_ofs % 2 != 0) {
    return Corrupt("record: bad update sequence");
  }
  const std::uint16_t usn = GetLE16(record.data() + usa_ofs);
  // Sector tails are at 510, 1022 and so on. Restoring them overwrites the sequence number, so
  // fixups must be applied only once per read, and a mismatch in a later sector leaves the earlier
  // ones already restored.
  for (std::size_t i = 0; i < sectors; ++i) {
    std::uint8_t* tail = record.data() + (i + 1) * 512 - 2;
    if (GetLE16(tail) != usn) return Corrupt("record: update sequence mismatch");
    const std::uint8_t* saved = record.data() + usa_ofs + 2 * (i + 1);
    tail[0] = saved[0];
    tail[1] = saved[1];
  }
  return {};
}

Result<std::vector<NodeEntry>> ParseIndexNode(ByteView block, std::size_t header_offset) {
  // Subtracting after the first comparison avoids the overflow that adding 16 to a huge offset
  // could cause.
  if (header_offset > block.size() || block.size() - header_offset < 16) {
    return Corrupt("index: header outside its block");
  }
  const std::uint8_t* h = block.data() + header_offset;
  const std::size_t first = GetLE32(h);
  const std::size_t used = GetLE32(h + 4);
  if (used > block.size() - header_offset || first >= used) {
    return Corrupt("index: entries outside their node");
  }
  // Offsets count from the index header, and the view ends at the used size, so stale bytes after
  // it are never parsed as entries.
  const ByteView node = block.subspan(header_offset, used);
  std::vector<NodeEntry> entries;
  std::size_t at = first;
  while (true) {
    if (at + 16 > node.size()) return Corrupt("index: entry outside its node");
    const std::size_t length = GetLE16(node.data() + at + 8);
    const std::size_t key_length = GetLE16(node.data() + at + 10);
    const std::uint32_t flags = GetLE32(node.data() + at + 12);
    // The minimum of 16 also guarantees that `at` advances, so a node lacking a last entry ends in
    // an error rather than an endless loop.
    if (length < 16 || length % 8 != 0 || length > node.size() - at) {
      return Corrupt("index: bad entry length");
    }
    NodeEntry e;
    e.has_child = (flags & 1) != 0;
    e.last = (flags & 2) != 0;
    if (e.has_child) {
      if (length < 24) return Corrupt("index: entry too short for its child");
      e.child_vcn = GetLE64At(node, at + length - 8);
    }
    if (!e.last) {
      // The key lies between the 16-byte header and the optional child VCN in the final 8 bytes.
      // An entry of 104 bytes with a child leaves at most 80 for its key.
      if (key_length > length - 16 - (e.has_child ? 8 : 0))
        return Corrupt("index: key exceeds its entry");
      e.entry.file_ref = GetLE64At(node, at);
      KV_ASSIGN_OR_RETURN(e.entry.file_name, ParseFileName(node.subspan(at + 16, key_length)));
    }
    // The last entry is kept although it has no key, because it may point to the child holding the
    // names that sort after all others here.
    entries.push_back(std::move(e));
    if (entries.back().last) break;
    at += length;
  }
  return entries;
}

Result<IndexRoot> ParseIndexRoot(ByteView value) {
  if (value.size() < 0x20) return Corrupt("index root: too short");
  IndexRoot root;
  root.indexed_type = GetLE32(value.data());
  root.record_size = GetLE32(value.data() + 8);
  if (root.indexed_type != 0x30) return Corrupt("index root: not a file name index");
  KV_ASSIGN_OR_RETURN(root.entries, ParseIndexNode(value, 0x10));
  return root;
}

Result<std::vector<NodeEntry>> ParseIndexRecord(std::span<std::uint8_t> record, std::uint64_t vcn) {
  if (record.size() < 0x28 || record[0] != 'I' || record[1] != 'N' || record[2] != 'D' ||
      record[3] != 'X') {
    return Corrupt("index record: bad signature");
  }
  // Fixups change the caller's buffer and must come before any field is parsed, since sector tails
  // hold sequence numbers until then. The VCN check then catches a record that belongs elsewhere
  // in the index.
  KV_TRY(ApplyFixups(record));
  if (GetLE64At(record, 0x10) != vcn) return Corrupt("index record: VCN mismatch");
  return ParseIndexNode(record, 0x18);
}

namespace {

// Holds references to WalkIndex's arguments, so it must not outlive that call. `stopped` tells a
// walk ended by the visitor from a finished one, as both return success.
struct Walker {
  const IndexRecordReader& read_record;
  const std::function<bool(const IndexEntry&)>& visit;
  std::unordered_set<std::uint64_t> seen;
  bool stopped = false;

  // A child holds the keys that sort before its entry, so it is walked first: for entries (child
  // A, "m") and (child B, last) the order is A, "m", B.
  Result<> Node(const std::vector<NodeEntry>& entries, int depth) {
    for (const NodeEntry& e : entries) {
      if (e.has_child) {
        KV_TRY(Child(e.child_vcn, depth + 1));
        if (stopped) return {};
      }
      if (!e.last) {
        if (!visit(e.entry)) {
          stopped = true;
          return {};
        }
      }
    }
    return {};
  }

  Result<> Child(std::uint64_t vcn, int depth) {
    // The root has depth 0, so nodes at depth 32 are still read and depth 33 is refused.
    if (depth > kNtfsMaxIndexDepth) return Corrupt("index: tree too deep");
    if (!seen.insert(vcn).second) return Corrupt("index: node loop");
    if (!read_record) return Corrupt("index: child without index allocation");
    KV_ASSIGN_OR_RETURN(Bytes record, read_record(vcn));
    KV_ASSIGN_OR_RETURN(std::vector<NodeEntry> entries, ParseIndexRecord(record, vcn));
    return Node(entries, depth);
  }
};

}  // namespace

// Entries are visited as nodes are read, so the visitor may already have received some when an
// error is returned.
Result<> WalkIndex(const IndexRoot& root, const IndexRecordReader& read_record,
                   const std::function<bool(const IndexEntry&)>& visit) {
  Walker w{read_record, visit, {}, false};
  return w.Node(root.entries, 0);
}

}  // namespace kv::spyglass::diskimage
