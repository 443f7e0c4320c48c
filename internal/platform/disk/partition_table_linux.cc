/*
 * Turns what libblkid finds on a device into a table with Windows' style, partition numbers and
 * GUID layout. ReadPartitionTable probes the device, fills the table-wide MBR or GPT fields,
 * partly from raw sectors, and then copies the partitions of the outermost table. MBR entries are
 * renumbered last, once they are all collected and sorted. FindPartition reads the table afresh on
 * each call and picks an entry by that final number.
 */
#include "internal/platform/disk/partition_table_linux.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/unicode.h"
#include "internal/base/uuid.h"

namespace kv::platform::internal {
namespace {

// Fills all of `out` or fails: a device that ends early counts as a failure, and an interrupted
// read is retried.
bool ReadSector(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Frees the probe on every return path. The partition list belongs to the probe, so the owner must
// outlive all use of the list.
struct ProbeOwner {
  blkid_probe probe = nullptr;
  ~ProbeOwner() {
    if (probe) blkid_free_probe(probe);
  }
};

}  // namespace

std::optional<TablePartition> FindPartition(int fd, std::uint32_t number) {
  for (TablePartition& p : ReadPartitionTable(fd, 512).partitions) {
    // Containers and empty MBR entries carry number 0, so a request for 0 must match nothing.
    if (number != 0 && p.number == number && p.length > 0) return std::move(p);
  }
  return std::nullopt;
}

GuidBytes GuidFromText(const char* text) {
  GuidBytes out{};
  if (!text) return out;
  auto parsed = ParseUuid(text);
  if (!parsed) return out;
  const Uuid& u = *parsed;
  // Text order is Data1, Data2, Data3 big-endian; Windows stores them little-endian.
  out = u;
  // Text that starts 00112233-4455-6677 ends up as bytes 33 22 11 00 55 44 77 66. The last eight
  // bytes keep their text order.
  std::swap(out[0], out[3]);
  std::swap(out[1], out[2]);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

bool IsContainerType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

PartitionTable ReadPartitionTable(int fd, std::uint32_t sector) {
  PartitionTable table;
  ProbeOwner owner;
  owner.probe = blkid_new_probe();
  // Offset 0 and size 0 make the probe cover the whole device.
  if (!owner.probe || blkid_probe_set_device(owner.probe, fd, 0, 0) != 0) return table;
  blkid_probe_set_sectorsize(owner.probe, sector);
  blkid_partlist list = blkid_probe_get_partitions(owner.probe);
  if (!list) return table;
  blkid_parttable root = blkid_partlist_get_table(list);
  if (!root) return table;
  const std::string_view type =
      blkid_parttable_get_type(root) ? blkid_parttable_get_type(root) : "";
  if (type == "dos") {
    table.style = 0;
    std::uint8_t mbr[512];
    if (ReadSector(fd, 0, mbr, sizeof mbr)) {
      table.mbr_signature = GetLE32(mbr + 440);
      std::uint32_t sum = 0;
      for (int i = 0; i < 128; ++i) sum += GetLE32(mbr + 4 * i);
      // The negated sum makes the sector's 128 words plus the checksum add up to 0 modulo 2^32.
      table.mbr_checksum = 0u - sum;
    }
  } else if (type == "gpt") {
    table.style = 1;
    table.disk_guid = GuidFromText(blkid_parttable_get_id(root));
    std::uint8_t header[512];
    if (ReadSector(fd, sector, header, sizeof header) && std::memcmp(header, "EFI PART", 8) == 0) {
      const std::uint64_t first = GetLE64(header + 40);
      const std::uint64_t last = GetLE64(header + 48);
      // The last sector is inclusive, hence the + 1 below: sectors 34 to 133 of 512 bytes give
      // offset 17408 and length 51200. A reversed range leaves both at 0 instead of wrapping
      // around.
      if (last >= first) {
        table.usable_offset = first * sector;
        table.usable_length = (last - first + 1) * sector;
      }
      table.max_entries = GetLE32(header + 80);
    }
  } else {
    return table;  // another kind of label: Windows sees a RAW disk
  }

  const int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition par = blkid_partlist_get_partition(list, i);
    if (!par || blkid_partition_get_table(par) != root) continue;  // nested labels
    TablePartition p;
    p.slot = static_cast<std::uint32_t>(blkid_partition_get_partno(par));
    // Final for GPT; MBR entries are given a new number after the loop.
    p.number = p.slot;
    // libblkid counts in 512-byte sectors whatever the device's sector size.
    p.offset = static_cast<std::uint64_t>(blkid_partition_get_start(par)) * 512;
    p.length = static_cast<std::uint64_t>(blkid_partition_get_size(par)) * 512;
    if (table.style == 0) {
      p.mbr_type = static_cast<std::uint8_t>(blkid_partition_get_type(par));
      p.boot = (blkid_partition_get_flags(par) & 0x80) != 0;
    } else {
      p.type_guid = GuidFromText(blkid_partition_get_type_string(par));
      p.unique_guid = GuidFromText(blkid_partition_get_uuid(par));
      p.attributes = blkid_partition_get_flags(par);
      if (const char* name = blkid_partition_get_name(par)) {
        // A name that fails to convert stays empty, and the partition is still kept.
        if (auto u16 = ToUtf16(ToValidUtf8(name))) p.name = *u16;
      }
    }
    table.partitions.push_back(std::move(p));
  }
  if (table.style == 0) {
    // libblkid lists the primary slots first and the logical partitions after
    // them in chain order; Windows numbers the partitions in use in that order and
    // gives containers no number.
    std::stable_sort(
        table.partitions.begin(), table.partitions.end(),
        [](const TablePartition& a, const TablePartition& b) { return a.slot < b.slot; });
    std::uint32_t next = 1;
    for (TablePartition& p : table.partitions) {
      // Slots 1 (type 0x07), 2 (type 0x05) and 5 (type 0x83), all with a length, get the numbers
      // 1, 0 and 2: next advances only for entries that receive a number.
      p.number = (p.length == 0 || IsContainerType(p.mbr_type)) ? 0 : next++;
    }
  }
  return table;
}

}  // namespace kv::platform::internal
