/*
 * Reads the partition tables of an MBR disk through a read callback and returns them only if the
 * whole layout is consistent. Capture checks the geometry, decodes sector 0 and tests the primary
 * partitions against the disk and one another. If one of them is extended, CaptureEBRChain follows
 * its linked records and adds each record and logical partition to the same Metadata. Both decode
 * sectors with Entries, and the first failed check ends the capture with its error.
 */
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "internal/mbr/mbr.h"

namespace kv::mbr {
namespace {

constexpr std::uint64_t kSectorSize = 512;
constexpr std::size_t kMaxEBRs = 4096;
constexpr std::uint64_t kMaxLBA = std::uint64_t{1} << 32;

struct Range {
  std::uint64_t start;
  std::uint64_t end;  // exclusive
};

// Ends are exclusive, so neighbours such as 0 to 10 and 10 to 20 do not overlap.
bool Overlap(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

// Decodes and checks the four entries of one record.
Result<std::array<Entry, 4>> Entries(ByteView record) {
  if (record.size() != kSectorSize || record[510] != 0x55 || record[511] != 0xAA) {
    return ErrInvalidSignature;
  }
  std::array<Entry, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // Four entries of 16 bytes fill offsets 446 to 509, right up to the signature at 510.
    const std::uint8_t* e = record.data() + 446 + 16 * i;
    const std::uint8_t status = e[0];
    const std::uint8_t type = e[4];
    const std::uint32_t first = GetLE32(e + 8);
    const std::uint32_t sectors = GetLE32(e + 12);
    if (status != 0x00 && status != 0x80) return ErrInvalidActiveFlag;
    // An unused entry must be zero in all 16 bytes, so one with only the active flag set is
    // refused. In a used entry, type 0xEE, the protective entry of a GPT disk, is refused too.
    if (type == 0) {
      for (int b = 0; b < 16; ++b) {
        if (e[b] != 0) return ErrInvalidEmptyEntry;
      }
    } else if (type == 0xEE || first == 0 || sectors == 0) {
      return ErrInvalidExtent;
    }
    out[i] = Entry{type, first, sectors, status == 0x80};
  }
  return out;
}

// Keeps a reference to the callback, which must outlive the reader.
class SectorReader {
 public:
  SectorReader(const ReadAtFunc& read, std::uint64_t size) : read_(read), size_(size) {}

  Result<Bytes> Read(std::uint64_t lba) const {
    // Tested before the multiplication, so the offset stays within the disk and cannot overflow.
    if (lba >= size_ / kSectorSize) return ErrSectorOutsideDisk;
    Bytes sector(kSectorSize, 0);
    auto n = read_(sector, lba * kSectorSize);
    if (!n) return n.error().Wrap("short sector read");
    if (*n < kSectorSize) return Error(ErrUnexpectedEnd).Wrap("short sector read");
    return sector;
  }

 private:
  const ReadAtFunc& read_;
  std::uint64_t size_;
};

// Two bases are in play: a logical partition starts relative to its own record, a link relative to
// the extended partition. With x = 2048, a logical start of 63 gives 2111; a link start of 10000
// puts the next record at 12048, and a logical start of 63 there gives 12111.
Result<Metadata> CaptureEBRChain(const SectorReader& reader, Metadata m, const Entry& extended) {
  const std::uint64_t x = extended.Start;
  const std::uint64_t e = x + extended.Sectors;
  std::uint64_t at = x;
  std::set<std::uint64_t> visited;
  // Logical partitions by start; they never overlap one another.
  std::map<std::uint64_t, std::uint64_t> logicals;
  auto inside_logical = [&logicals](std::uint64_t lba) {
    // Finds the last logical partition starting at or before `lba`; as none overlap, no other can
    // contain it.
    auto it = logicals.upper_bound(lba);
    return it != logicals.begin() && lba < std::prev(it)->second;
  };
  while (true) {
    // A link back to a visited record ends in an error here instead of looping forever.
    if (visited.contains(at) || visited.size() >= kMaxEBRs || at < x || at >= e) {
      return ErrInvalidEBRChain;
    }
    visited.insert(at);
    KV_ASSIGN_OR_RETURN(Bytes record, reader.Read(at));
    KV_ASSIGN_OR_RETURN(auto entries, Entries(record));
    const Entry& logical = entries[0];
    const Entry& link = entries[1];
    if (logical.Type == 0 || Extended(logical.Type) || logical.Active || entries[2].Type != 0 ||
        entries[3].Type != 0) {
      return ErrInvalidLogical;
    }
    const Range range{at + logical.Start, at + logical.Start + logical.Sectors};
    if (range.end > e) return ErrLogicalOutsideExtended;
    // The map holds disjoint ranges, so comparing with the nearest neighbour on each side is
    // enough. An equal start counts as overlap, so the emplace below always inserts.
    auto after = logicals.lower_bound(range.start);
    if ((after != logicals.end() && Overlap(range, {after->first, after->second})) ||
        (after != logicals.begin() &&
         Overlap(range, {std::prev(after)->first, std::prev(after)->second}))) {
      return ErrOverlappingLogical;
    }
    logicals.emplace(range.start, range.end);
    m.EBR.push_back(Sector{at, std::move(record)});
    m.Logical.push_back(Entry{logical.Type, range.start, logical.Sectors, false});

    if (link.Type == 0) {
      // Waits for the end of the chain, because a later logical partition may cover an earlier
      // record and the other way round.
      for (std::uint64_t ebr : visited) {
        if (inside_logical(ebr)) return ErrEBROverlapsLogical;
      }
      return m;
    }
    if (!Extended(link.Type) || link.Active) return ErrInvalidEBRLink;
    const std::uint64_t next = x + link.Start;
    if (next + link.Sectors > e) return ErrInvalidEBRLink;
    at = next;
  }
}

}  // namespace

bool Extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

Result<Metadata> Capture(const ReadAtFunc& read, int disk_number, std::uint64_t size,
                         std::uint32_t logical_sector, std::uint32_t physical_sector) {
  if (logical_sector != 512 || (physical_sector != 512 && physical_sector != 4096) ||
      size % kSectorSize != 0 || size >= (std::uint64_t{1} << 63) || disk_number < 0) {
    return ErrUnsupportedGeometry;
  }
  const SectorReader reader(read, size);
  KV_ASSIGN_OR_RETURN(Bytes lba0, reader.Read(0));
  KV_ASSIGN_OR_RETURN(auto primary, Entries(lba0));
  Metadata m;
  m.DiskNumber = disk_number;
  m.Size = size;
  m.LogicalSector = 512;
  m.PhysicalSector = physical_sector;
  // Must be read before lba0 is moved into `m`.
  m.Signature = GetLE32(lba0.data() + 440);
  m.LBA0 = std::move(lba0);
  m.Primary = primary;

  const std::uint64_t disk_sectors = size / kSectorSize;
  std::vector<Range> seen;
  std::optional<Entry> extended;
  int active = 0;
  for (const Entry& p : primary) {
    if (p.Type == 0) continue;
    const Range range{p.Start, p.Start + p.Sectors};
    if (range.end > disk_sectors || range.end > kMaxLBA) return ErrPartitionOutsideDisk;
    for (const Range& other : seen) {
      if (Overlap(range, other)) return ErrOverlappingPrimary;
    }
    seen.push_back(range);
    if (Extended(p.Type)) {
      // At most one extended partition, never active; so the count below covers only ordinary
      // partitions, and none active is as much an error as two.
      if (extended || p.Active) return ErrInvalidExtended;
      extended = p;
    } else if (p.Active) {
      ++active;
    }
  }
  if (active != 1) return ErrActivePrimaryCount;
  if (!extended) return m;
  return CaptureEBRChain(reader, std::move(m), *extended);
}

Result<Metadata> Capture(platform::DeviceFile& disk, int disk_number, std::uint64_t size,
                         std::uint32_t logical_sector, std::uint32_t physical_sector) {
  const ReadAtFunc read = [&disk](std::span<std::uint8_t> out, std::uint64_t offset) {
    return disk.ReadAt(out, offset);
  };
  return Capture(read, disk_number, size, logical_sector, physical_sector);
}

}  // namespace kv::mbr
