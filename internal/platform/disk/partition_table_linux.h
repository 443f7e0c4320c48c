#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The partition table of a drive as the Linux stand-in of the device controls sees
// it, read through libblkid. Internal to the platform layer.
namespace kv::platform::internal {

using GuidBytes = std::array<std::uint8_t, 16>;  // Windows GUID layout in memory

struct TablePartition {
  // The number Windows gives the partition: GPT entries by libblkid's entry number;
  // MBR partitions in use from 1 in table order (primary slots, then the logical
  // partitions), extended containers 0.
  std::uint32_t number = 0;
  std::uint32_t slot = 0;        // libblkid's number: MBR 1-4 by slot, 5+ logical; GPT entry
  std::uint64_t offset = 0;      // bytes from the start of the drive
  std::uint64_t length = 0;      // bytes
  std::uint8_t mbr_type = 0;     // MBR partition type
  bool boot = false;             // MBR status 0x80
  GuidBytes type_guid{};         // GPT partition type
  GuidBytes unique_guid{};       // GPT unique partition GUID
  std::uint64_t attributes = 0;  // GPT attribute bits
  std::u16string name;           // GPT partition name
};

struct PartitionTable {
  std::uint32_t style = 2;  // PARTITION_STYLE: 0 MBR, 1 GPT, 2 RAW
  std::uint32_t mbr_signature = 0;
  std::uint32_t mbr_checksum = 0;
  GuidBytes disk_guid{};
  std::uint64_t usable_offset = 0;  // GPT usable area, bytes
  std::uint64_t usable_length = 0;
  std::uint32_t max_entries = 0;           // GPT partition entry count
  std::vector<TablePartition> partitions;  // MBR: by slot, then logical; GPT: entry order
};

// The table of the device open as `fd` with logical sector size `sector`. A device
// without an MBR or GPT table (or one libblkid cannot read) is RAW with no entries.
PartitionTable ReadPartitionTable(int fd, std::uint32_t sector);

// Partition `number` (Windows' numbering, never a container) of the table on `fd` read with 512-byte
// sectors, or nullopt when the table has no such partition or it is empty.
std::optional<TablePartition> FindPartition(int fd, std::uint32_t number);

// The Windows memory layout of the GUID text `text` (8-4-4-4-12 hex digits), or
// zeros when it does not parse.
GuidBytes GuidFromText(const char* text);

// MBR container types, which hold logical partitions and are no volume.
bool IsContainerType(std::uint8_t type);

}  // namespace kv::platform::internal
