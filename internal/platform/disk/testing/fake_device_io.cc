/*
 * Answers device opens, controls, reads and volume enumeration from tables in memory, and logs the
 * opens and controls. CreateFile finds a device by lower-cased path and hands out a File that
 * refers to that table entry; FindFirstVolume hands out a Search over the volume list. Both
 * objects point back to the fake to lower its open counts when they go, so it must outlive them.
 * The mutex guards the logs and counts but not the device tables, so those must be filled before
 * calls begin. The answers functions build byte buffers to put into the tables.
 */
#include "internal/platform/disk/testing/fake_device_io.h"

#include <algorithm>

#include "internal/base/unicode.h"
#include "internal/base/uuid.h"
#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

class FakeDeviceIo::File final : public DeviceFile {
 public:
  File(FakeDeviceIo& io, std::string path, const Device& device, bool readable)
      : io_(io), path_(std::move(path)), device_(device), readable_(readable) {}
  ~File() override {
    if (open_) Release();
  }

  Result<std::uint32_t> Control(std::uint32_t code, ByteView in,
                                std::span<std::uint8_t> out) override {
    if (!open_) return Win32Error(ERROR_INVALID_HANDLE);
    {
      // Logging comes before the lookup, so a control that fails below is still recorded, while
      // one on a closed handle is not.
      std::lock_guard lock(io_.mu_);
      io_.controls_.push_back(
          {path_, code, Bytes(in.begin(), in.end()), out.size(),
           std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })});
    }
    const Reply* reply = nullptr;
    if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
      // The input starts with two 32-bit fields, PropertyId and QueryType, hence 8 bytes; only the
      // first selects the answer.
      if (in.size() < 8) return Win32Error(ERROR_INVALID_PARAMETER);
      auto it = device_.properties.find(GetLE32(in.data()));
      if (it != device_.properties.end()) reply = &it->second;
    } else {
      auto it = device_.controls.find(code);
      if (it != device_.controls.end()) reply = &it->second;
    }
    if (!reply) return Win32Error(ERROR_INVALID_FUNCTION);
    if (reply->error) return *reply->error;
    // A short buffer truncates without an error: a 40-byte reply to an 8-byte buffer succeeds and
    // returns 8.
    const std::size_t n = std::min(reply->bytes.size(), out.size());
    std::copy_n(reply->bytes.begin(), n, out.begin());
    return static_cast<std::uint32_t>(n);
  }

  Result<std::size_t> ReadAt(std::span<std::uint8_t> out, std::uint64_t offset) override {
    if (!open_) return Win32Error(ERROR_INVALID_HANDLE);
    if (!readable_) return Win32Error(ERROR_ACCESS_DENIED);
    if (device_.read_error) return *device_.read_error;
    // Reading at or past the end succeeds with zero bytes, and this check keeps the subtraction
    // below from wrapping. With 100 bytes of data, offset 96 and a 16-byte buffer, 4 bytes are
    // copied.
    if (offset >= device_.data.size()) return std::size_t{0};
    const std::size_t n =
        std::min<std::size_t>(out.size(), device_.data.size() - static_cast<std::size_t>(offset));
    std::copy_n(device_.data.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

  Result<> Close() override {
    if (!open_) return Win32Error(ERROR_INVALID_HANDLE);
    Release();
    return {};
  }

 private:
  // Shared by Close and the destructor; the cleared open_ keeps the destructor from lowering the
  // count again after a Close.
  void Release() {
    open_ = false;
    std::lock_guard lock(io_.mu_);
    --io_.open_handles_;
  }

  FakeDeviceIo& io_;
  std::string path_;
  const Device& device_;
  bool readable_;
  bool open_ = true;
};

class FakeDeviceIo::Search final : public VolumeSearch {
 public:
  Search(FakeDeviceIo& io, std::vector<std::string> names) : io_(io), names_(std::move(names)) {}
  ~Search() override {
    std::lock_guard lock(io_.mu_);
    --io_.open_searches_;
  }
  Result<std::string> Next(std::size_t buffer_units) override {
    if (next_ >= names_.size()) return Win32Error(ERROR_NO_MORE_FILES);
    // The extra unit is the terminating zero. A name that does not fit leaves next_ unchanged, so
    // a retry with a larger buffer gets the same name.
    if (names_[next_].size() + 1 > buffer_units) return Win32Error(ERROR_FILENAME_EXCED_RANGE);
    return names_[next_++];
  }

 private:
  FakeDeviceIo& io_;
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

// The reference stays valid while more devices are added, because std::map does not move its
// elements; File relies on the same property.
FakeDeviceIo::Device& FakeDeviceIo::Add(const std::string& path) {
  return devices_[AsciiLower(path)];
}

std::vector<FakeDeviceIo::OpenCall> FakeDeviceIo::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<FakeDeviceIo::ControlCall> FakeDeviceIo::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

int FakeDeviceIo::OpenHandles() const {
  std::lock_guard lock(mu_);
  return open_handles_;
}

int FakeDeviceIo::OpenSearches() const {
  std::lock_guard lock(mu_);
  return open_searches_;
}

Result<std::unique_ptr<DeviceFile>> FakeDeviceIo::CreateFile(const std::string& path,
                                                             std::uint32_t access,
                                                             std::uint32_t share,
                                                             std::uint32_t disposition,
                                                             std::uint32_t flags) {
  auto it = devices_.find(AsciiLower(path));
  std::optional<Error> error;
  if (it == devices_.end()) {
    error = Win32Error(ERROR_FILE_NOT_FOUND);
  } else if (access & GENERIC_READ) {
    error = it->second.open_error;
  } else {
    error = it->second.open_error_no_access;
  }
  std::lock_guard lock(mu_);
  // Failed opens are logged too, with the path as the caller spelled it rather than in lower case.
  opens_.push_back({path, access, share, disposition, flags, !error});
  if (error) return *error;
  ++open_handles_;
  return std::make_unique<File>(*this, path, it->second, (access & GENERIC_READ) != 0);
}

Result<DeviceIo::FirstVolume> FakeDeviceIo::FindFirstVolume(std::size_t buffer_units) {
  if (find_first_error) return *find_first_error;
  {
    // Counted before the Search exists because its destructor lowers the count; if Next fails
    // below, the early return destroys the search and restores it. The lock must be released by
    // then, as that destructor takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    ++open_searches_;
  }
  auto search = std::make_unique<Search>(*this, volumes);
  KV_ASSIGN_OR_RETURN(std::string first, search->Next(buffer_units));
  return FirstVolume{std::move(search), std::move(first)};
}

namespace answers {

Bytes Guid(const std::string& text) {
  Bytes out(16, 0);
  auto parsed = ParseUuid(text);
  // Text that does not parse gives 16 zero bytes instead of an error.
  if (!parsed) return out;
  std::copy(parsed->begin(), parsed->end(), out.begin());
  // The first three GUID fields are little-endian in memory and the last eight bytes keep their
  // text order, so C12A7328-F81F becomes 28 73 2A C1 1F F8.
  std::swap(out[0], out[3]);
  std::swap(out[1], out[2]);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

Bytes Geometry(std::uint32_t bytes_per_sector, std::int64_t disk_size) {
  Bytes b(32, 0);
  // MediaType 12 is FixedMedia. The cylinder count at offset 0 stays zero.
  PutLE32(b.data() + 8, 12);
  PutLE32(b.data() + 12, 255);
  PutLE32(b.data() + 16, 63);
  PutLE32(b.data() + 20, bytes_per_sector);
  PutLE64(b.data() + 24, static_cast<std::uint64_t>(disk_size));
  return b;
}

Bytes Length(std::int64_t length) {
  Bytes b(8, 0);
  PutLE64(b.data(), static_cast<std::uint64_t>(length));
  return b;
}

Bytes DeviceNumber(std::uint32_t number, std::uint32_t partition) {
  Bytes b(12, 0);
  PutLE32(b.data(), 7);
  PutLE32(b.data() + 4, number);
  PutLE32(b.data() + 8, partition);
  return b;
}

Bytes DeviceDescriptor(const std::string& vendor, const std::string& product,
                       const std::string& serial, std::uint8_t bus) {
  Bytes b(40, 0);
  auto append = [&b](const std::string& s, std::size_t at) {
    if (s.empty()) return;
    // The offset is the buffer's size before the string goes in: a 4-character vendor lands at 40
    // and takes 5 bytes with its zero, so the product starts at 45.
    PutLE32(b.data() + at, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  append(vendor, 12);
  append(product, 16);
  append(serial, 24);
  PutLE32(b.data(), 40);
  // The total size includes the strings, so it can be written only after the appends.
  PutLE32(b.data() + 4, static_cast<std::uint32_t>(b.size()));
  PutLE32(b.data() + 28, bus);
  return b;
}

Bytes Alignment(std::uint32_t logical, std::uint32_t physical) {
  Bytes b(28, 0);
  PutLE32(b.data(), 28);
  PutLE32(b.data() + 4, 28);
  PutLE32(b.data() + 16, logical);
  PutLE32(b.data() + 20, physical);
  return b;
}

Bytes DiskExtents(std::uint32_t count, std::uint32_t disk, std::int64_t offset,
                  std::int64_t length) {
  // The extent starts at 8, not 4, because its 64-bit members need 8-byte alignment. `count` is
  // written as given, so a test can claim more extents than the buffer holds.
  Bytes b(32, 0);
  PutLE32(b.data(), count);
  PutLE32(b.data() + 8, disk);
  PutLE64(b.data() + 16, static_cast<std::uint64_t>(offset));
  PutLE64(b.data() + 24, static_cast<std::uint64_t>(length));
  return b;
}

Bytes DriveLayout(std::uint32_t style, std::uint32_t count, const std::string& disk_guid,
                  const std::vector<LayoutEntry>& entries) {
  // A 48-byte header is followed by 144 bytes for each entry, so the second entry starts at 192.
  Bytes b(48 + 144 * entries.size(), 0);
  PutLE32(b.data(), style);
  PutLE32(b.data() + 4, count);
  if (!disk_guid.empty()) {
    const Bytes g = Guid(disk_guid);
    std::copy(g.begin(), g.end(), b.begin() + 8);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LayoutEntry& e = entries[i];
    std::uint8_t* p = b.data() + 48 + 144 * i;
    PutLE32(p, e.style);
    PutLE64(p + 8, static_cast<std::uint64_t>(e.offset));
    PutLE64(p + 16, static_cast<std::uint64_t>(e.length));
    PutLE32(p + 24, e.number);
    // The entry's own style decides its format, independent of the disk's `style`; any value but 1
    // is written as MBR.
    if (e.style == 1) {
      const Bytes g = Guid(e.type_guid);
      std::copy(g.begin(), g.end(), p + 32);
      // 36 units fill bytes 72 to 143, the end of the entry; a longer name is cut so that it
      // cannot run into the next one. A name of exactly 36 units has no terminating zero.
      for (std::size_t u = 0; u < e.name.size() && u < 36; ++u) {
        PutLE16(p + 72 + 2 * u, static_cast<std::uint16_t>(e.name[u]));
      }
    } else {
      p[32] = e.mbr_type;
    }
  }
  return b;
}

}  // namespace answers
}  // namespace kv::platform::testing
