#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/disk/device_io.h"

// Capture of the BIOS boot structures of one MBR disk for the disaster-recovery
// record: LBA 0 and every extended boot record of the logical-partition chain, byte
// for byte, with their decoded entries. The whole table is validated strictly first;
// any defect fails the capture and nothing partial is returned. The package keeps
// no state; a capture reads only through the reader it is given.
namespace kv::mbr {

// The failures of a capture, in the order in which its checks can fire. A read
// that fails or ends early is "short sector read: <cause>".
inline constexpr Sentinel ErrUnsupportedGeometry{"unsupported BIOS sector geometry"};
inline constexpr Sentinel ErrSectorOutsideDisk{"sector outside disk"};
inline constexpr Sentinel ErrInvalidSignature{"invalid MBR/EBR signature"};
inline constexpr Sentinel ErrInvalidActiveFlag{"invalid active flag"};
inline constexpr Sentinel ErrInvalidEmptyEntry{"invalid empty entry"};
inline constexpr Sentinel ErrInvalidExtent{"invalid MBR extent"};
inline constexpr Sentinel ErrPartitionOutsideDisk{"partition outside disk"};
inline constexpr Sentinel ErrOverlappingPrimary{"overlapping primary partitions"};
inline constexpr Sentinel ErrInvalidExtended{"invalid extended partition"};
inline constexpr Sentinel ErrActivePrimaryCount{
    "BIOS requires exactly one active primary partition"};
inline constexpr Sentinel ErrInvalidEBRChain{"invalid EBR chain"};
inline constexpr Sentinel ErrInvalidLogical{"invalid logical partition"};
inline constexpr Sentinel ErrLogicalOutsideExtended{"logical partition outside extended partition"};
inline constexpr Sentinel ErrOverlappingLogical{"overlapping logical partitions"};
inline constexpr Sentinel ErrEBROverlapsLogical{"EBR overlaps logical data"};
inline constexpr Sentinel ErrInvalidEBRLink{"invalid EBR link"};
// The cause of a short read when the reader returned fewer bytes without an error.
inline constexpr Sentinel ErrUnexpectedEnd{"unexpected end of disk"};

// One decoded partition entry.
struct Entry {
  std::uint8_t Type = 0;
  // First LBA: as stored for primary entries, absolute for logical partitions.
  std::uint64_t Start = 0;
  std::uint64_t Sectors = 0;
  // Status 0x80; always false for logical partitions.
  bool Active = false;

  bool operator==(const Entry&) const = default;
};

// One extended boot record: its LBA and its 512 bytes.
struct Sector {
  std::uint64_t LBA = 0;
  Bytes Data;

  bool operator==(const Sector&) const = default;
};

// The captured boot records of one disk.
struct Metadata {
  int DiskNumber = 0;
  std::uint64_t Size = 0;
  std::uint32_t LogicalSector = 512;
  std::uint32_t PhysicalSector = 512;
  // Bytes 440-443 of LBA 0.
  std::uint32_t Signature = 0;
  // The 512 bytes of LBA 0.
  Bytes LBA0;
  // The four entries of LBA 0 in slot order; empty slots are zero entries.
  std::array<Entry, 4> Primary{};
  // Every EBR of the chain and its logical partition, in chain order.
  std::vector<Sector> EBR;
  std::vector<Entry> Logical;

  bool operator==(const Metadata&) const = default;
};

// A random-access reader over a whole disk: reads up to out.size() bytes at byte
// `offset` and returns the count, fewer only at the end of the disk.
using ReadAtFunc =
    std::function<Result<std::size_t>(std::span<std::uint8_t> out, std::uint64_t offset)>;

// True for the extended partition types 0x05, 0x0F and 0x85.
bool Extended(std::uint8_t type);

// Validates and captures the boot records of the disk that `read` reads. The disk
// number, its size in bytes and its sector sizes are the caller's: only 512-byte
// logical sectors, 512- or 4096-byte physical sectors, a size that is a multiple of
// 512 and below 2^63, and a disk number that is not negative are accepted
// (ErrUnsupportedGeometry, before anything is read). Returns the first failing
// check's error.
Result<Metadata> Capture(const ReadAtFunc& read, int disk_number, std::uint64_t size,
                         std::uint32_t logical_sector, std::uint32_t physical_sector);
// The same over an open physical drive.
Result<Metadata> Capture(platform::DeviceFile& disk, int disk_number, std::uint64_t size,
                         std::uint32_t logical_sector, std::uint32_t physical_sector);

// The JSON form: "disk_number", "size", "logical_sector", "physical_sector",
// "disk_signature", "lba0" (standard Base64 with "="), "primary" (four entries),
// then "ebr" ({"lba", "data"} with Base64 data) and "logical", each left out when
// empty. An entry is {"type", "start_lba", "sectors", "active"}.
OrderedJson ToJson(const Metadata& metadata);
OrderedJson ToJson(const Entry& entry);

// Lenient reading of the JSON form over `metadata`: key names match without regard
// to case, unknown keys are ignored, absent keys keep the current value; "primary"
// fills at most four slots. A value of the wrong kind, a number that does not fit
// or Base64 that does not decode fails with "KEY: cause".
Result<> FromJson(const JsonValue& json, Metadata& metadata);

}  // namespace kv::mbr
