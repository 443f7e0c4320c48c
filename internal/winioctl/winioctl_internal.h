#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/disk/device_io.h"

// The package's building blocks, exposed for its tests.
namespace kv::winioctl::internal {

// Opens `path` with `access` (share read, write and delete; OPEN_EXISTING; no
// flags).
Result<std::unique_ptr<platform::DeviceFile>> OpenDeviceFlags(platform::DeviceIo& io,
                                                              const std::string& path,
                                                              std::uint32_t access);
// Opens `path` with GENERIC_READ, else with access 0; the second error is returned.
Result<std::unique_ptr<platform::DeviceFile>> OpenDevice(platform::DeviceIo& io,
                                                         const std::string& path);

// The answer of one control into a zeroed buffer of `output_size` bytes: the buffer
// cut to the bytes returned, or the control's error.
Result<Bytes> DeviceIo(platform::DeviceFile& file, std::uint32_t code, ByteView input,
                       std::size_t output_size);

// The 12-byte STORAGE_PROPERTY_QUERY of `property` with a standard query.
Bytes PropertyQuery(std::uint32_t property);

// Disk length: the length control, else the geometry's disk size, else 0.
std::uint64_t DiskLength(platform::DeviceFile& file);
// The geometry's logical sector size, else 512.
std::uint32_t DiskBytesPerSector(platform::DeviceFile& file);
// The device-number control's number, else `fallback`.
int StorageDeviceNumber(platform::DeviceFile& file, int fallback);

struct StorageIdentity {
  std::uint32_t bus = 0;
  std::string vendor;
  std::string product;
  std::string serial;

  bool operator==(const StorageIdentity&) const = default;
};
// The identity of a STORAGE_DEVICE_DESCRIPTOR of desc.size() bytes; all empty for
// fewer than 32 bytes.
StorageIdentity ParseStorageDescriptor(ByteView desc);
// The zero-terminated string at `offset` of `desc`, trimmed, invalid UTF-8 dropped;
// "" for offset 0 or one at or past the end.
std::string ReadDescString(ByteView desc, std::uint32_t offset);
// The device-property query decoded; all empty when it gives no answer.
StorageIdentity ReadStorageIdentity(platform::DeviceFile& file);

// The disk and offset of the first extent of the open volume `volume`.
struct Extent {
  int disk = -1;
  std::uint64_t offset = 0;
  bool found = false;
};
Extent ReadVolumeExtent(platform::DeviceFile& volume);
// The extent of the volume at volume GUID path `path` (trailing backslashes are
// removed).
Extent VolumeDiskOffset(platform::DeviceIo& io, const std::string& path);
// The disk numbers (not negative) of the lettered and enumerated volumes, sorted.
std::vector<int> DiskNumbersFromVolumes(platform::DeviceIo& io);

// The GUID text form of 16 bytes in Windows layout.
std::string FormatGUID(ByteView guid);
// The UTF-16 text of a zero-padded field (at most field.size() / 2 units, up to the
// first zero unit); unpaired surrogates become U+FFFD.
std::string ReadUTF16Pad(ByteView field);

}  // namespace kv::winioctl::internal
