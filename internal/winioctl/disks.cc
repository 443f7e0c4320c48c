/*
 * Finds the physical disks of the machine and reads size, sector size, number, bus and identity of
 * each through device controls. A listing probes drive paths by number and turns to the disks
 * behind the volumes only when no drive opened. For each drive the controls go through DeviceIo,
 * which cuts the answer to the bytes returned, so that the readers can check its size before
 * taking a field at a fixed offset. A failed or short answer costs one field and not the disk;
 * only a failed open drops it.
 */
#include <cstdio>
#include <set>

#include "internal/base/unicode.h"
#include "internal/winioctl/winioctl.h"
#include "internal/winioctl/winioctl_internal.h"

namespace kv::winioctl {
namespace internal {

Result<std::unique_ptr<platform::DeviceFile>> OpenDeviceFlags(platform::DeviceIo& io,
                                                              const std::string& path,
                                                              std::uint32_t access) {
  return io.CreateFile(
      path, access,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_EXISTING, 0);
}

Result<std::unique_ptr<platform::DeviceFile>> OpenDevice(platform::DeviceIo& io,
                                                         const std::string& path) {
  auto file = OpenDeviceFlags(io, path, platform::GENERIC_READ);
  if (file) return file;
  // Access 0 still allows controls that need no read right, so a drive closed to reading can be
  // described. When both opens fail, the caller gets the error of this second one.
  return OpenDeviceFlags(io, path, 0);
}

Result<Bytes> DeviceIo(platform::DeviceFile& file, std::uint32_t code, ByteView input,
                       std::size_t output_size) {
  Bytes out(output_size, 0);
  KV_ASSIGN_OR_RETURN(std::uint32_t returned, file.Control(code, input, out));
  // The buffer never grows to a returned count above its size, and a shorter answer loses its zero
  // filling, so callers can trust size().
  out.resize(std::min<std::size_t>(returned, out.size()));
  return out;
}

Bytes PropertyQuery(std::uint32_t property) {
  Bytes q(12, 0);
  PutLE32(q.data(), property);
  PutLE32(q.data() + 4, platform::PropertyStandardQuery);
  return q;
}

// Returns 0 when neither control gives a usable size. A length of 0 is an answer like any other
// and is returned without asking for the geometry.
std::uint64_t DiskLength(platform::DeviceFile& file) {
  auto length = DeviceIo(file, platform::IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  // A negative length is no answer: it cannot be a size.
  if (length && length->size() >= 8 && static_cast<std::int64_t>(GetLE64(length->data())) >= 0) {
    return GetLE64(length->data());
  }
  auto geometry = DeviceIo(file, platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 40);
  // The size takes bytes 24 to 31, so 32 must be there; the sector size at 20 to 23 needs only 24.
  if (geometry && geometry->size() >= 32 &&
      static_cast<std::int64_t>(GetLE64(geometry->data() + 24)) >= 0) {
    return GetLE64(geometry->data() + 24);
  }
  return 0;
}

std::uint32_t DiskBytesPerSector(platform::DeviceFile& file) {
  auto geometry = DeviceIo(file, platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 40);
  if (geometry && geometry->size() >= 24) return GetLE32(geometry->data() + 20);
  return 512;
}

int StorageDeviceNumber(platform::DeviceFile& file, int fallback) {
  auto number = DeviceIo(file, platform::IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12);
  if (number && number->size() >= 8) return static_cast<int>(GetLE32(number->data() + 4));
  return fallback;
}

std::string ReadDescString(ByteView desc, std::uint32_t offset) {
  // Offset 0 marks a string the device does not supply.
  if (offset == 0 || offset >= desc.size()) return {};
  std::size_t end = offset;
  while (end < desc.size() && desc[end] != 0) ++end;
  std::string_view raw = AsString(desc.subspan(offset, end - offset));
  std::string text(TrimSpace(raw));
  if (IsValidUtf8(text)) return text;
  std::string valid;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (auto r = DecodeRune(rest)) {
      valid.append(rest.substr(0, r->size));
      rest.remove_prefix(r->size);
    } else {
      // Only the one bad byte is skipped and decoding resumes at the next, so valid characters
      // after it are kept. The result is trimmed again because a dropped byte may have shielded a
      // blank.
      rest.remove_prefix(1);
    }
  }
  return std::string(TrimSpace(valid));
}

StorageIdentity ParseStorageDescriptor(ByteView desc) {
  StorageIdentity id;
  if (desc.size() < 32) return id;
  id.vendor = ReadDescString(desc, GetLE32(desc.data() + 12));
  id.product = ReadDescString(desc, GetLE32(desc.data() + 16));
  id.serial = ReadDescString(desc, GetLE32(desc.data() + 24));
  id.bus = desc[28];
  return id;
}

StorageIdentity ReadStorageIdentity(platform::DeviceFile& file) {
  auto desc = DeviceIo(file, platform::IOCTL_STORAGE_QUERY_PROPERTY,
                       PropertyQuery(platform::StorageDeviceProperty), 2048);
  if (!desc) return {};
  return ParseStorageDescriptor(*desc);
}

namespace {

std::string DrivePath(int number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

// Fails only when the drive does not open. Whatever the controls leave unanswered keeps a default:
// the index as number, 512 as sector size, empty identity texts.
Result<PhysicalDisk> InspectPhysicalDrive(platform::DeviceIo& io, int index) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::DeviceFile> file, OpenDevice(io, DrivePath(index)));
  PhysicalDisk disk;
  disk.Size = DiskLength(*file);
  disk.BytesPerSector = DiskBytesPerSector(*file);
  if (disk.BytesPerSector != 512 && disk.BytesPerSector != 4096) disk.BytesPerSector = 512;
  disk.Number = StorageDeviceNumber(*file, index);
  StorageIdentity id = ReadStorageIdentity(*file);
  disk.BusType = id.bus;
  disk.BusName = StorageBusName(id.bus);
  disk.Vendor = std::move(id.vendor);
  disk.Product = std::move(id.product);
  disk.Serial = std::move(id.serial);
  if (disk.Size == 0) {
    if (auto layout = GetDriveLayout(*file)) {
      disk.Size = layout->Length;
      if (disk.Size == 0) {
        for (const LayoutPartition& p : layout->Partitions) {
          // The end of the farthest partition is a lower bound for the disk size: partitions of 1
          // MiB at 0 and 3 MiB at 1 MiB give 4 MiB.
          disk.Size = std::max(disk.Size, p.Offset + p.Size);
        }
      }
    }
  }
  (void)file->Close();
  return disk;
}

}  // namespace
}  // namespace internal

Result<std::vector<PhysicalDisk>> ListPhysicalDisks(platform::DeviceIo& io) {
  std::vector<PhysicalDisk> disks;
  std::set<int> tried;
  // Numbers can have gaps, as after a disk is removed, so a failed probe does not end the loop.
  for (int i = 0; i < 64; ++i) {
    tried.insert(i);
    if (auto disk = internal::InspectPhysicalDrive(io, i)) disks.push_back(std::move(*disk));
  }
  if (disks.empty()) {
    for (int number : internal::DiskNumbersFromVolumes(io)) {
      // insert reports false for a number already in the set, which skips drives that failed above
      // as well as disks named by several volumes.
      if (number < 0 || !tried.insert(number).second) continue;
      if (auto disk = internal::InspectPhysicalDrive(io, number)) {
        disks.push_back(std::move(*disk));
      }
    }
  }
  if (disks.empty()) return ErrNoPhysicalDisks;
  return disks;
}

Result<std::unique_ptr<platform::DeviceFile>> OpenPhysicalDrive(int number,
                                                                platform::DeviceIo& io) {
  return internal::OpenDevice(io, internal::DrivePath(number));
}

Result<std::uint32_t> PhysicalSectorSize(int number, platform::DeviceIo& io) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::DeviceFile> file,
                      internal::OpenDevice(io, internal::DrivePath(number)));
  auto answer =
      internal::DeviceIo(*file, platform::IOCTL_STORAGE_QUERY_PROPERTY,
                         internal::PropertyQuery(platform::StorageAccessAlignmentProperty), 32);
  (void)file->Close();
  if (!answer) return answer.error();
  // The value sits at bytes 20 to 23, but an answer below 28 bytes is refused whole. Unlike
  // BytesPerSector in a listing, it is returned as reported, even 520.
  if (answer->size() < 28) return ErrShortAlignmentDescriptor;
  return GetLE32(answer->data() + 20);
}

std::string StorageBusName(std::uint32_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "SCSI";
    case 3:
      return "ATA";
    case 7:
      return "USB";
    case 8:
      return "RAID";
    case 10:
      return "SAS";
    case 11:
      return "SATA";
    case 14:
      return "SCSI";
    case 15:
      return "SCSI";
    case 17:
      return "NVMe";
    default:
      return "Bus" + std::to_string(code);
  }
}

}  // namespace kv::winioctl
