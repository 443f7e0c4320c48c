/*
 * Simulates volume handles, free-space queries and the NTFS allocation bitmap control over volumes
 * held in a map. OpenVolume returns a Handle that stores just the device name and passes each
 * control to Control, which looks the volume up again. Control takes a scripted answer while there
 * is one and otherwise computes it from the volume's bitmap. One mutex guards the volumes, the
 * request log and the counters; each Handle has another for its closed flag, and the two are not
 * held together.
 */
#include "internal/platform/disk/testing/fake_volume_io.h"

#include <algorithm>
#include <cstring>

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

class FakeVolumeIo::Handle final : public VolumeHandle {
 public:
  Handle(FakeVolumeIo& io, std::string device) : io_(io), device_(std::move(device)) {}
  // Close fails on a handle that is already closed, so ignoring its result makes this count each
  // handle just once.
  ~Handle() override { (void)Close(); }

  Result<> DeviceIoControl(std::uint32_t code, ByteView input, std::span<std::uint8_t> output,
                           std::uint32_t& bytes_returned) override {
    // Failures that return before an answer is produced thus report zero bytes.
    bytes_returned = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    }
    return io_.Control(device_, code, input, output, bytes_returned);
  }

  Result<> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
      closed_ = true;
    }
    std::lock_guard lock(io_.mu_);
    ++io_.closed_;
    return {};
  }

 private:
  FakeVolumeIo& io_;
  const std::string device_;
  std::mutex mu_;
  bool closed_ = false;  // Guarded by mu_.
};

void FakeVolumeIo::AddVolume(FakeVolume volume) {
  std::lock_guard lock(mu_);
  std::string device = volume.device;
  // Replaces an earlier volume of the same device, including what was left of its script; handles
  // already open see the new one, since they look it up by name.
  volumes_[device] = std::move(volume);
}

std::vector<BitmapRequest> FakeVolumeIo::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeVolumeIo::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

int FakeVolumeIo::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Bytes FakeVolumeIo::Bits(std::string_view bits) {
  Bytes out;
  std::size_t n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    // The lowest bit of a byte is its first cluster: "0110 1000" sets bits 1, 2 and 4, giving the
    // single byte 0x16.
    if (c == '1') out.back() |= static_cast<std::uint8_t>(1u << (n % 8));
    ++n;
  }
  return out;
}

Bytes FakeVolumeIo::Output(std::int64_t starting_lcn, std::int64_t bitmap_size, ByteView bitmap) {
  Bytes out(kVolumeBitmapHeaderSize + bitmap.size());
  PutLE64(out.data(), static_cast<std::uint64_t>(starting_lcn));
  PutLE64(out.data() + 8, static_cast<std::uint64_t>(bitmap_size));
  for (std::size_t i = 0; i < bitmap.size(); ++i) out[kVolumeBitmapHeaderSize + i] = bitmap[i];
  return out;
}

Result<std::unique_ptr<VolumeHandle>> FakeVolumeIo::OpenVolume(const std::string& device_path,
                                                               std::uint32_t, std::uint32_t) {
  std::lock_guard lock(mu_);
  // The match is exact, including case, and the access and share arguments are ignored. Only
  // successful opens are counted.
  auto it = volumes_.find(device_path);
  if (it == volumes_.end()) return Win32Error(ERROR_FILE_NOT_FOUND);
  if (it->second.open_error) return *it->second.open_error;
  ++opened_;
  return std::unique_ptr<VolumeHandle>(new Handle(*this, device_path));
}

// The caller must hold mu_ and keep it while using the pointer. If volumes share a root, the first
// in device order wins.
FakeVolume* FakeVolumeIo::FindByRoot(const std::string& root) {
  for (auto& [device, volume] : volumes_) {
    if (volume.root == root) return &volume;
  }
  return nullptr;
}

Result<DiskFreeSpaceEx> FakeVolumeIo::GetDiskFreeSpaceEx(const std::string& root) {
  std::lock_guard lock(mu_);
  FakeVolume* v = FindByRoot(root);
  if (v == nullptr) return Win32Error(ERROR_PATH_NOT_FOUND);
  if (v->space_error) return *v->space_error;
  return v->space;
}

Result<DiskFreeSpace> FakeVolumeIo::GetDiskFreeSpace(const std::string& root) {
  std::lock_guard lock(mu_);
  FakeVolume* v = FindByRoot(root);
  if (v == nullptr) return Win32Error(ERROR_PATH_NOT_FOUND);
  if (v->geometry_error) return *v->geometry_error;
  return v->geometry;
}

Result<> FakeVolumeIo::Control(const std::string& device, std::uint32_t code, ByteView input,
                               std::span<std::uint8_t> output, std::uint32_t& bytes_returned) {
  std::lock_guard lock(mu_);
  auto it = volumes_.find(device);
  if (it == volumes_.end()) return Win32Error(ERROR_INVALID_HANDLE);
  FakeVolume& v = it->second;
  if (code != FSCTL_GET_VOLUME_BITMAP) return Win32Error(ERROR_INVALID_FUNCTION);
  if (input.size() < 8) return Win32Error(ERROR_INVALID_PARAMETER);
  auto lcn = static_cast<std::int64_t>(GetLE64(input.data()));
  // Recorded before the script and range checks, so requests that fail there are logged as well.
  requests_.push_back({device, lcn, output.size()});

  if (!v.script.empty()) {
    BitmapAnswer answer = std::move(v.script.front());
    v.script.pop_front();
    std::size_t n = std::min(answer.output.size(), output.size());
    std::memcpy(output.data(), answer.output.data(), n);
    // Set before the code is checked, so that a scripted ERROR_MORE_DATA or failure still carries
    // a byte count. A scripted count may differ from the bytes copied.
    bytes_returned = answer.bytes_returned.value_or(static_cast<std::uint32_t>(n));
    if (answer.code != ERROR_SUCCESS) return Win32Error(answer.code);
    return {};
  }

  if (output.size() < kVolumeBitmapHeaderSize) return Win32Error(ERROR_INSUFFICIENT_BUFFER);
  // The sign is tested before the cast, which would turn a negative cluster into a huge one. A
  // volume of 0 clusters rejects every request.
  if (lcn < 0 || static_cast<std::uint64_t>(lcn) >= v.clusters) {
    return Win32Error(ERROR_INVALID_PARAMETER);
  }
  // With 100 clusters and a request for 13, start is 8, size is 92 and need is 12 bytes. If 4
  // bitmap bytes fit, bytes 1 to 4 of the bitmap are returned with ERROR_MORE_DATA.
  std::uint64_t start = static_cast<std::uint64_t>(lcn) & ~std::uint64_t{7};
  std::uint64_t size = v.clusters - start;
  std::uint64_t need = (size + 7) / 8;
  std::uint64_t room = output.size() - kVolumeBitmapHeaderSize;
  if (v.max_answer_bytes != 0) room = std::min<std::uint64_t>(room, v.max_answer_bytes);
  std::uint64_t fit = std::min(need, room);
  PutLE64(output.data(), start);
  // The size counts all clusters from start to the end of the volume, not just those returned, so
  // a caller can tell how much remains.
  PutLE64(output.data() + 8, size);
  for (std::uint64_t i = 0; i < fit; ++i) {
    std::uint64_t at = start / 8 + i;
    output[kVolumeBitmapHeaderSize + i] = at < v.bitmap.size() ? v.bitmap[at] : 0;
  }
  bytes_returned = static_cast<std::uint32_t>(kVolumeBitmapHeaderSize + fit);
  if (fit < need) return Win32Error(ERROR_MORE_DATA);
  return {};
}

}  // namespace kv::platform::testing
