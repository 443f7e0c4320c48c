#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/disk/device_io.h"

namespace kv::platform::testing {

// A DeviceIo whose devices, answer buffers and errors a test sets up. Paths are
// matched without regard to case. Records every open and control so that tests can
// check the order of calls and that every handle was closed. Thread-safe; set up
// the devices before handing the fake out.
class FakeDeviceIo final : public DeviceIo {
 public:
  // The answer of one control: `error`, or `bytes` copied to the front of the
  // output buffer (as far as they fit; the count returned is the count copied).
  struct Reply {
    Bytes bytes;
    std::optional<Error> error;
  };

  struct Device {
    // The error of an open with GENERIC_READ, and of an open with access 0.
    std::optional<Error> open_error;
    std::optional<Error> open_error_no_access;
    // Answers by control code; IOCTL_STORAGE_QUERY_PROPERTY by the PropertyId of
    // its input instead. A control without an answer fails with
    // ERROR_INVALID_FUNCTION.
    std::map<std::uint32_t, Reply> controls;
    std::map<std::uint32_t, Reply> properties;
    // The bytes ReadAt serves, and the error every read fails with instead.
    Bytes data;
    std::optional<Error> read_error;
  };

  struct OpenCall {
    std::string path;
    std::uint32_t access;
    std::uint32_t share;
    std::uint32_t disposition;
    std::uint32_t flags;
    bool opened;
  };
  struct ControlCall {
    std::string path;
    std::uint32_t code;
    Bytes input;
    std::size_t output_size;
    bool output_zeroed;  // every byte of the output buffer was 0 on entry
  };

  // Adds (or returns) the device at `path`.
  Device& Add(const std::string& path);

  // The volume GUID paths the enumeration returns, in order, and the error of
  // FindFirstVolume instead (ERROR_NO_MORE_FILES by itself when the list is empty).
  std::vector<std::string> volumes;
  std::optional<Error> find_first_error;

  std::vector<OpenCall> Opens() const;
  std::vector<ControlCall> Controls() const;
  // Handles opened and not yet closed or destroyed; volume searches not closed.
  int OpenHandles() const;
  int OpenSearches() const;

  Result<std::unique_ptr<DeviceFile>> CreateFile(const std::string& path, std::uint32_t access,
                                                 std::uint32_t share, std::uint32_t disposition,
                                                 std::uint32_t flags) override;
  Result<FirstVolume> FindFirstVolume(std::size_t buffer_units) override;

 private:
  class File;
  class Search;

  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;  // by lower-case path
  std::vector<OpenCall> opens_;            // Guarded by mu_.
  std::vector<ControlCall> controls_;      // Guarded by mu_.
  int open_handles_ = 0;                   // Guarded by mu_.
  int open_searches_ = 0;                  // Guarded by mu_.
};

// Builders of Windows answer buffers for tests, each laid out as Windows lays out
// the structure.
namespace answers {

// A GUID in Windows memory layout from its text form ("C12A7328-F81F-...").
Bytes Guid(const std::string& text);
// DISK_GEOMETRY_EX (the first 32 bytes: geometry and DiskSize).
Bytes Geometry(std::uint32_t bytes_per_sector, std::int64_t disk_size);
// GET_LENGTH_INFORMATION.
Bytes Length(std::int64_t length);
// STORAGE_DEVICE_NUMBER of a disk.
Bytes DeviceNumber(std::uint32_t number, std::uint32_t partition = 0);
// STORAGE_DEVICE_DESCRIPTOR with the strings appended, each ending in a zero byte;
// an empty string has offset 0.
Bytes DeviceDescriptor(const std::string& vendor, const std::string& product,
                       const std::string& serial, std::uint8_t bus);
// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR.
Bytes Alignment(std::uint32_t logical, std::uint32_t physical);
// VOLUME_DISK_EXTENTS with `count` in its count field and one extent.
Bytes DiskExtents(std::uint32_t count, std::uint32_t disk, std::int64_t offset,
                  std::int64_t length);

// One PARTITION_INFORMATION_EX entry.
struct LayoutEntry {
  std::uint32_t style = 0;  // 0 MBR, 1 GPT
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::uint32_t number = 0;
  std::uint8_t mbr_type = 0;
  std::string type_guid;  // GPT, text form
  std::u16string name;    // GPT, at most 36 units
};
// DRIVE_LAYOUT_INFORMATION_EX with `count` in its count field and `entries`.
Bytes DriveLayout(std::uint32_t style, std::uint32_t count, const std::string& disk_guid,
                  const std::vector<LayoutEntry>& entries);

}  // namespace answers
}  // namespace kv::platform::testing
